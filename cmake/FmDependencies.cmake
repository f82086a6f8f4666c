# Every third-party library comes from Debian's archive (scripts/bootstrap installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(tinyxml2 REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBSSH2 REQUIRED IMPORTED_TARGET libssh2)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_path(CXXOPTS_INCLUDE_DIR cxxopts.hpp REQUIRED)
find_path(EASYLOGGINGPP_INCLUDE_DIR easylogging++.h REQUIRED)

# easylogging++ ships its implementation as a source file; build it once for the whole project.
add_library(fm_easylogging STATIC ${EASYLOGGINGPP_INCLUDE_DIR}/easylogging++.cc)
target_include_directories(fm_easylogging SYSTEM PUBLIC ${EASYLOGGINGPP_INCLUDE_DIR})
target_compile_definitions(fm_easylogging PUBLIC
  ELPP_THREAD_SAFE ELPP_NO_DEFAULT_LOG_FILE ELPP_DISABLE_DEFAULT_CRASH_HANDLING
  ELPP_NO_CHECK_MACROS ELPP_STL_LOGGING)
# The logging storage is defined once, here, so no engine source has to carry it.
target_compile_definitions(fm_easylogging PRIVATE AUTO_INITIALIZE_EASYLOGGINGPP)
target_compile_options(fm_easylogging PRIVATE -w)
set_target_properties(fm_easylogging PROPERTIES POSITION_INDEPENDENT_CODE ON)

find_package(GTest)
find_package(Qt6 COMPONENTS Core Widgets Network DBus Test Concurrent QUIET)
