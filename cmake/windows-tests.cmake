# The tests of a Windows build, run under Wine (cmake/wine.cmake): those of
# the Windows layers (tests/windows/test_*.cpp) and the shared tests that
# hold nothing of POSIX, so that one table checks both platforms. (Of the
# others, test_args, test_base and test_txt build for Windows but expect
# POSIX texts in a few places: the system's text for a missing file, a path
# that starts with "/", code page 850 as the OEM code page.)
set(TEST_SOURCES "")
foreach(name test_base_ranges test_core test_crypto test_human test_ordered_work test_time_range test_vhtest_fixtures)
  list(APPEND TEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/${name}.cpp)
endforeach()
file(GLOB windows_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/test_*.cpp)
list(APPEND TEST_SOURCES ${windows_test_sources})
set(TEST_SUPPORT ${CMAKE_SOURCE_DIR}/tests/support/test_process.cpp)
# The helper of the console tests (tests/windows/test_console_win.cpp),
# beside the test programs.
add_executable(console_probe ${CMAKE_SOURCE_DIR}/tests/windows/console_probe.cpp)
target_link_options(console_probe PRIVATE -static-libstdc++ -static-libgcc)
set_target_properties(console_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
