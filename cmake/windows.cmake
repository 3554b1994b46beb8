# Dependencies of the 64-bit Windows build (cmake/mingw-w64.cmake), in place
# of the Debian packages of the Linux build:
# - PCRE2 and SQLite, built once per build directory from Debian's source
#   packages by scripts/windows-third-party (into <build>/third-party);
# - the header-only libraries (fmt, nlohmann-json, date, Boost) from the
#   build host's Debian packages: they hold no code of the host;
# - GoogleTest from the sources of Debian's googletest package, with the
#   tests only (CMakeLists.txt);
# - the system's CNG (bcrypt) for what OpenSSL does on Linux
#   (lib/platform/crypto_win.cpp).
# Defines the targets and variables that CMakeLists.txt uses on both
# platforms.

# Static: every .exe imports system DLLs only.
add_link_options(-static)

set(CHECKS_THIRD_PARTY_DIR ${CMAKE_BINARY_DIR}/third-party)
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-third-party ${CHECKS_THIRD_PARTY_DIR}
                RESULT_VARIABLE third_party_rc)
if(third_party_rc)
  message(FATAL_ERROR "scripts/windows-third-party failed (${third_party_rc})")
endif()
set(third_party_prefix ${CHECKS_THIRD_PARTY_DIR}/prefix)

add_library(windows_pcre2 STATIC IMPORTED)
set_target_properties(windows_pcre2 PROPERTIES
    IMPORTED_LOCATION ${third_party_prefix}/lib/libpcre2-8.a
    INTERFACE_INCLUDE_DIRECTORIES ${third_party_prefix}/include
    INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
add_library(windows_sqlite3 STATIC IMPORTED)
set_target_properties(windows_sqlite3 PROPERTIES
    IMPORTED_LOCATION ${third_party_prefix}/lib/libsqlite3.a
    INTERFACE_INCLUDE_DIRECTORIES ${third_party_prefix}/include)
set(PCRE2_LIB windows_pcre2)
set(SQLITE3_LIB windows_sqlite3)
# CNG for the digests and random bytes (lib/platform/crypto_win.cpp); the
# service manager, the SMB connection of the SMB client seam.
set(CRYPTO_LIB bcrypt)
set(BACKTRACE_LIB "")
set(WINDOWS_SYSTEM_LIBS advapi32 mpr)

# The host's header-only libraries, each directory on its own: the host's
# /usr/include must not shadow the headers of mingw-w64.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir fmt nlohmann date boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/packages-build.txt)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${host_headers}
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# The tests of this build run under Wine in one prefix per test run
# (tests/windows/wine-prefix), made by a fixture before the first of them and
# removed with its server after the last.
find_program(WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-run)
endif()
