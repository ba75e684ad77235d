# Windows builds: programs and tests run through Wine when cross-built.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING)
  # A Wine prefix of the build's own, made once by the build (wineboot), so
  # that no test pays for creating it and no user's prefix is touched.
  set(OLM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  if(NOT OLM_WINE)
    find_program(OLM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT OLM_WINE)
    message(FATAL_ERROR "Wine not found (install wine64): the Windows build runs its programs and tests under it")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${OLM_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${OLM_WINE})
  add_custom_command(OUTPUT ${OLM_WINEPREFIX}/system.reg
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${OLM_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      ${OLM_WINE} wineboot --init
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${OLM_WINEPREFIX} wineserver --wait
    COMMENT "Wine prefix for the programs and tests")
  add_custom_target(olm_wineprefix ALL DEPENDS ${OLM_WINEPREFIX}/system.reg)
  # Tests are listed when ctest runs, by then under the prefix above.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# GoogleTest built from Debian's sources with this compiler.
macro(olm_googletest_from_source)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  find_path(OLM_GOOGLETEST_SOURCE CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT OLM_GOOGLETEST_SOURCE)
    message(FATAL_ERROR "GoogleTest sources not found in /usr/src/googletest (install googletest)")
  endif()
  add_subdirectory(${OLM_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(name gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${name})
      add_library(GTest::${name} ALIAS ${name})
    endif()
  endforeach()
endmacro()
