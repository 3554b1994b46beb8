# The tests of a Windows build, run under Wine (cmake/wine.cmake): those of
# the Windows layers (tests/windows/test_*.cpp) and the shared tests that
# hold nothing of POSIX, so that one table checks both platforms.
set(TEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/test_crypto.cpp ${CMAKE_SOURCE_DIR}/tests/test_time_range.cpp)
file(GLOB windows_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/test_*.cpp)
list(APPEND TEST_SOURCES ${windows_test_sources})
set(TEST_SUPPORT ${CMAKE_SOURCE_DIR}/tests/support/test_process.cpp)
