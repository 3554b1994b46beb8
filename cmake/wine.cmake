# Wine for the tests, in one prefix per test run: the fixture wine_prefix
# makes it (tests/windows/wine-prefix) before the first test that needs it and
# removes it, together with its server, after the last. Everything of it lies
# in one directory: "wine" in the test run's directory under ./test
# (CHECKS_RUN_DIR), else CHECKS_WINE_DIR, <build>/wine.
#
# - In a Windows build every test runs under Wine (the cross-compiling
#   emulator of cmake/windows.cmake).
# - In a Linux build with CHECKS_WINDOWS_BUILD_DIR set (./test sets it), the
#   end-to-end tests run the Windows programs of that build directory too, from
#   the same tables as the Linux programs (tests/support/run_program.h).

set(CHECKS_WINE_DIR ${CMAKE_BINARY_DIR}/wine)

function(add_wine_prefix_fixture)
  set(script ${CMAKE_SOURCE_DIR}/tests/windows/wine-prefix)
  add_test(NAME wine_prefix_create COMMAND ${script} create ${WINE64})
  add_test(NAME wine_prefix_remove COMMAND ${script} remove ${WINE64})
  set_tests_properties(wine_prefix_create wine_prefix_remove PROPERTIES ENVIRONMENT "CHECKS_WINE_DIR=${CHECKS_WINE_DIR}"
                       TIMEOUT 300)
  set_tests_properties(wine_prefix_create PROPERTIES FIXTURES_SETUP wine_prefix)
  set_tests_properties(wine_prefix_remove PROPERTIES FIXTURES_CLEANUP wine_prefix)
endfunction()

if(WIN32)
  if(WINE64)
    add_wine_prefix_fixture()
  endif()
  function(windows_test name)
    if(NOT WINE64)
      return()
    endif()
    add_test(NAME ${name} COMMAND ${name})
    # The emulator (tests/windows/wine-run) finds the prefix.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 600
        ENVIRONMENT "WINE=${WINE64};CHECKS_WINE_DIR=${CHECKS_WINE_DIR};WINEDEBUG=-all;LC_ALL=C.UTF-8")
  endfunction()
else()
  set(CHECKS_WINDOWS_BUILD_DIR "" CACHE PATH
      "A Windows build directory whose programs the end-to-end tests run under Wine as well")
  if(CHECKS_WINDOWS_BUILD_DIR)
    find_program(WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
    add_wine_prefix_fixture()
    target_compile_definitions(test_support PUBLIC
        "CHECKS_WINDOWS_BIN_DIR=\"${CHECKS_WINDOWS_BUILD_DIR}/bin\"" "CHECKS_WINE=\"${WINE64}\"")
    # The tests whose tables run the Windows programs too.
    foreach(name test_dummy test_service test_sizetrend)
      set(WINE_TEST_PROPERTIES_${name} FIXTURES_REQUIRED wine_prefix ENVIRONMENT
          "CHECKS_WINE_DIR=${CHECKS_WINE_DIR}")
    endforeach()
    # sizetrend.exe keeps its history in the prefix's one temporary
    # directory (Wine sets TEMP from its registry): its tests take turns.
    list(APPEND WINE_TEST_PROPERTIES_test_sizetrend RESOURCE_LOCK wine_sizetrend_history)
  endif()
endif()
