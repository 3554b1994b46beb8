# Wine for the tests, in one prefix per test run: the fixture wine_prefix
# makes it (tests/windows/wine-prefix) before the first test that needs it and
# removes it, together with its server, after the last.
#
# - In a Windows build every test runs under Wine (the cross-compiling
#   emulator of cmake/windows.cmake).
# - In a Linux build with CHECKS_WINDOWS_BUILD_DIR set (./test sets it), the
#   end-to-end tests run the Windows programs of that build directory too, from
#   the same tables as the Linux programs (tests/support/run_program.h).

function(add_wine_prefix_fixture prefix)
  set(script ${CMAKE_SOURCE_DIR}/tests/windows/wine-prefix)
  add_test(NAME wine_prefix_create COMMAND ${script} create ${prefix} ${WINE64})
  add_test(NAME wine_prefix_remove COMMAND ${script} remove ${prefix} ${WINE64})
  set_tests_properties(wine_prefix_create PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
  set_tests_properties(wine_prefix_remove PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 300)
endfunction()

set(CHECKS_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)

if(WIN32)
  if(WINE64)
    add_wine_prefix_fixture(${CHECKS_WINE_PREFIX})
  endif()
  function(windows_test name)
    if(NOT WINE64)
      return()
    endif()
    add_test(NAME ${name} COMMAND ${name})
    # TMPDIR unset: Wine finds the server of a prefix below it, so every
    # client of the prefix runs without it (tests/windows/wine-prefix).
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 600
        ENVIRONMENT "WINE=${WINE64};WINEPREFIX=${CHECKS_WINE_PREFIX};WINEDEBUG=-all;LC_ALL=C.UTF-8"
        ENVIRONMENT_MODIFICATION "TMPDIR=unset:")
  endfunction()
else()
  set(CHECKS_WINDOWS_BUILD_DIR "" CACHE PATH
      "A Windows build directory whose programs the end-to-end tests run under Wine as well")
  if(CHECKS_WINDOWS_BUILD_DIR)
    find_program(WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
    add_wine_prefix_fixture(${CHECKS_WINE_PREFIX})
    target_compile_definitions(test_support PUBLIC
        "CHECKS_WINDOWS_BIN_DIR=\"${CHECKS_WINDOWS_BUILD_DIR}/bin\"" "CHECKS_WINE=\"${WINE64}\"")
    # The tests whose tables run the Windows programs too.
    foreach(name test_dummy test_service test_sizetrend)
      set(WINE_TEST_PROPERTIES_${name} FIXTURES_REQUIRED wine_prefix ENVIRONMENT
          "CHECKS_WINE_PREFIX=${CHECKS_WINE_PREFIX}")
    endforeach()
    # sizetrend.exe keeps its history in the prefix's one temporary
    # directory (Wine sets TEMP from its registry): its tests take turns.
    list(APPEND WINE_TEST_PROPERTIES_test_sizetrend RESOURCE_LOCK wine_sizetrend_history)
  endif()
endif()
