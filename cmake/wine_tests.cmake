# Windows test programs run under Wine, through cmake/wine-run.sh as ctest's
# emulator, in private WINEPREFIXes inside the build tree (~/.wine is never
# touched), each a cheap copy of one template prefix that is booted once
# (wineprefix-template, kept between runs). Tests are listed at ctest time
# (DISCOVERY_MODE PRE_TEST), so the build itself never starts Wine.
#
# keyferry_add_windows_tests(TARGET LABEL [TEST_FILTER EXPR] [LOCK RESOURCE])
# registers TARGET's GoogleTest cases (those EXPR selects), each holding
# RESOURCE while it runs when one is named. Every case needs the
# `wine_prefix` fixture: a first test that boots a fresh copy of the
# template and a last one that ends its wineserver, so that nothing of Wine
# is left running after ctest, and removes the prefix unless a test in it
# failed.
find_program(KEYFERRY_WINE NAMES wine wine-stable)
set(KEYFERRY_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(KEYFERRY_WINE_TEMPLATE ${CMAKE_BINARY_DIR}/wineprefix-template)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(KEYFERRY_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run.sh)
# The server under Wine for the Linux benchmarks (bench/server_wine_roundtrip_bench).
set(KEYFERRY_SERVER_EXE ${CMAKE_BINARY_DIR}/bin/KeyferryServer.exe)
configure_file(${CMAKE_CURRENT_LIST_DIR}/keyferry-server-wine.sh.in
               ${CMAKE_BINARY_DIR}/KeyferryServer-wine.sh @ONLY FILE_PERMISSIONS OWNER_READ
               OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(KEYFERRY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEYFERRY_WINE_RUN})
  add_test(NAME wine_prefix_boot COMMAND ${KEYFERRY_WINE_RUN} --fresh)
  set_tests_properties(wine_prefix_boot PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 180
                       LABELS unit)
  add_test(NAME wine_prefix_end COMMAND ${KEYFERRY_WINE_RUN} --finish)
  set_tests_properties(wine_prefix_end PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60
                       LABELS unit)
else()
  # Without Wine the Windows tests cannot run; one skipped test says so
  # instead of every test failing.
  add_test(NAME windows_tests_need_wine COMMAND ${KEYFERRY_WINE_RUN} --boot)
  set_tests_properties(windows_tests_need_wine PROPERTIES SKIP_RETURN_CODE 77)
endif()

function(keyferry_add_windows_tests target label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TEST_FILTER;LOCK" "")
  if(NOT KEYFERRY_WINE)
    return()
  endif()
  set(filter)
  if(arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  set(lock)
  if(arg_LOCK)
    set(lock RESOURCE_LOCK ${arg_LOCK})
  endif()
  gtest_discover_tests(${target} ${filter} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${label} TIMEOUT 120 FIXTURES_REQUIRED wine_prefix ${lock}
               ENVIRONMENT KEYFERRY_WINE_TEST=1)
endfunction()
