# fm_add_test(<name> SOURCES <files...> [LIBS <targets...>] [FIXTURES <peers...>]
#             [LABELS <labels...>] [TIMEOUT <seconds>] [ENV <VAR=value...>] [TSAN])
#
# One GoogleTest executable, run as one CTest test. FIXTURES names the peers it needs
# (s3rver, moto, test_ca, ...): CTest starts them before and stops them after.
# Each test gets its own HOME and XDG folders inside the build tree, so nothing it writes
# lands in the developer's real folders. TSAN marks a test that also runs in the
# ThreadSanitizer build; that build defines only such tests.
set(FM_TSAN_TEST_TARGETS "" CACHE INTERNAL "")

function(fm_add_test name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS;FIXTURES;LABELS;ENV" ${ARGN})
  if(FM_TSAN AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE fm_test_support GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  if(FM_SANITIZE)
    # LeakSanitizer's exit-time tracer now and then dies by itself: such a run is made again.
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan-tracer-retry $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(home ${CMAKE_BINARY_DIR}/test-home/${name})
  set(env
    "HOME=${home}"
    "XDG_DATA_HOME=${home}/.local/share"
    "XDG_STATE_HOME=${home}/.local/state"
    "XDG_CACHE_HOME=${home}/.cache"
    "XDG_CONFIG_HOME=${home}/.config"
    "FM_TEST_HOME=${home}"
    "FM_PEER_DIR=${CMAKE_BINARY_DIR}/peers"
    "FM_TEST_CA_DIR=${CMAKE_BINARY_DIR}/test-ca"
    "FM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "FM_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared"
    "FM_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${T_ENV})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${env}"
    LABELS "${T_LABELS}")
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_TSAN)
    set(FM_TSAN_TEST_TARGETS ${FM_TSAN_TEST_TARGETS} ${name} CACHE INTERNAL "")
  endif()
endfunction()

# Adds every sub-folder of <dir> that has a CMakeLists.txt, except those named after <dir>.
function(fm_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt AND NOT child IN_LIST ARGN)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
