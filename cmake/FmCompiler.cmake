# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wno-unused-parameter)

if(FM_SANITIZE AND FM_TSAN)
  message(FATAL_ERROR "FM_SANITIZE and FM_TSAN cannot be combined")
endif()
if(FM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(FM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Test and bench executables link the whole engine statically. lld links them several times
# faster than the default linker (most of all with compressed debug sections, which keep the
# build trees small without losing symbols or line numbers).
find_program(FM_LLD ld.lld)
if(FM_LLD)
  add_link_options(-fuse-ld=lld)
endif()
add_link_options(-Wl,--compress-debug-sections=zlib)

find_program(FM_CCACHE ccache)
if(FM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${FM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${FM_CCACHE})
endif()

# The sanitizer builds exist to run the tests: line tables are all their reports need, and -O1
# is what the sanitizers are tuned for. Both halve the time to build the test trees.
if((FM_SANITIZE OR FM_TSAN) AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()
