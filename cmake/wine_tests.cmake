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

# The locales in which Wine is a Chinese Windows (zh_CN.UTF-8: code page
# 936, a Chinese UI language) and a Western one (en_US.UTF-8: 1252, English),
# compiled with localedef into the build tree (Debian installs neither), for
# the tests that run in them: `env ${KEYFERRY_CHINESE_WINDOWS} ...`.
set(KEYFERRY_WINE_LOCALES ${CMAKE_BINARY_DIR}/locales)
set(KEYFERRY_CHINESE_WINDOWS LOCPATH=${KEYFERRY_WINE_LOCALES} LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8)
set(KEYFERRY_WESTERN_WINDOWS LOCPATH=${KEYFERRY_WINE_LOCALES} LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8)
find_program(KEYFERRY_LOCALEDEF localedef REQUIRED)
set(wine_locale_files)
foreach(language zh_CN en_US)
  set(made ${KEYFERRY_WINE_LOCALES}/${language}.UTF-8)
  # localedef warns with status 1 and still writes the locale: its
  # LC_CTYPE tells.
  add_custom_command(OUTPUT ${made}/LC_CTYPE
    COMMAND sh -c "\"$1\" -i $2 -f UTF-8 \"$3\" >/dev/null 2>&1; test -f \"$3/LC_CTYPE\"" localedef
            ${KEYFERRY_LOCALEDEF} ${language} ${made}
    COMMENT "Compiling the ${language}.UTF-8 locale for the Wine tests" VERBATIM)
  list(APPEND wine_locale_files ${made}/LC_CTYPE)
endforeach()
add_custom_target(wine_locales ALL DEPENDS ${wine_locale_files})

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
