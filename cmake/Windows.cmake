# Windows builds: programs and tests run through Wine when cross-built.
include_guard(GLOBAL)

# Version resources (olm_version_resource) are compiled by windres.
enable_language(RC)

# printf and friends as C99 has them (%zu, %lld), not as msvcrt.dll has them.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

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
  # One launcher for every program run under Wine: the build's prefix, no
  # Wine diagnostics, no .NET or HTML engine prompts.
  set(OLM_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
  file(CONFIGURE OUTPUT ${OLM_WINE_RUN} CONTENT [[#!/bin/sh
export WINEPREFIX="@OLM_WINEPREFIX@" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec "@OLM_WINE@" "$@"
]] @ONLY)
  file(CHMOD ${OLM_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OLM_WINE_RUN})
  add_custom_command(OUTPUT ${OLM_WINEPREFIX}/system.reg
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${OLM_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      ${OLM_WINE} wineboot --init
    COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${OLM_WINEPREFIX} wineserver --wait
    COMMENT "Wine prefix for the programs and tests")
  add_custom_target(olm_wineprefix ALL DEPENDS ${OLM_WINEPREFIX}/system.reg)
  # Tests are listed when ctest runs, by then under the prefix above.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# The header-only libraries that Debian installs for the build machine
# (CLI11, stb, nlohmann-json, Boost) serve the cross build too; only
# they are made visible, through a root of their own, so that no other
# header of the build machine's system is ever taken.
if(CMAKE_CROSSCOMPILING)
  set(OLM_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
  foreach(entry CLI stb nlohmann boost)
    if(EXISTS /usr/include/${entry} AND NOT EXISTS ${OLM_HOST_HEADERS}/include/${entry})
      file(MAKE_DIRECTORY ${OLM_HOST_HEADERS}/include)
      file(CREATE_LINK /usr/include/${entry} ${OLM_HOST_HEADERS}/include/${entry} SYMBOLIC)
    endif()
  endforeach()
  list(APPEND CMAKE_FIND_ROOT_PATH ${OLM_HOST_HEADERS})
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

# The DLLs of Windows itself that our DLLs and EXEs may import from.
set(OLM_WINDOWS_SYSTEM_DLLS
  kernel32.dll msvcrt.dll user32.dll advapi32.dll setupapi.dll cfgmgr32.dll ws2_32.dll mswsock.dll shell32.dll
  ole32.dll oleaut32.dll gdi32.dll bcrypt.dll crypt32.dll ntdll.dll shlwapi.dll rpcrt4.dll
  CACHE STRING "Windows system DLLs that the built DLLs and EXEs may import from")

# olm_add_pe_tables_test(<test name> <target>
#                        [EXPORTS <name>...] [EXPORT_ORDINALS <number>...]
#                        [ANY_IMPORTS | ALLOW <dll>...] [REQUIRE <dll>...]
#                        [BY_ORDINAL <dll> IMPORT_ORDINALS <number>...]
#                        [BY_NAME <dll> IMPORT_NAMES <name>...])
# Checks the target's export and import tables (cmake/PeTables.cmake): the
# named exports exactly as given (when EXPORTS is given, even empty), the
# exports by ordinal only exactly as given, and imports from Windows system
# DLLs and the ALLOW DLLs only (ANY_IMPORTS: imports are not checked).
function(olm_add_pe_tables_test name target)
  cmake_parse_arguments(ARG "ANY_IMPORTS" "BY_ORDINAL;BY_NAME" "EXPORTS;EXPORT_ORDINALS;ALLOW;REQUIRE;IMPORT_ORDINALS;IMPORT_NAMES"
    ${ARGN})
  set(definitions -DOBJDUMP=${CMAKE_OBJDUMP} -DFILE=$<TARGET_FILE:${target}>)
  if("EXPORTS" IN_LIST ARGN)
    if(ARG_EXPORTS)
      list(JOIN ARG_EXPORTS "\\;" names)
    else()
      set(names "-")
    endif()
    list(APPEND definitions "-DEXPORTS=${names}")
  endif()
  if("EXPORT_ORDINALS" IN_LIST ARGN)
    list(JOIN ARG_EXPORT_ORDINALS "\\;" ordinals)
    list(APPEND definitions "-DEXPORT_ORDINALS=${ordinals}")
  endif()
  if(NOT ARG_ANY_IMPORTS)
    set(allowed ${OLM_WINDOWS_SYSTEM_DLLS} ${ARG_ALLOW})
    list(JOIN allowed "\\;" allowedText)
    list(APPEND definitions "-DALLOWED=${allowedText}")
  endif()
  if(ARG_REQUIRE)
    list(JOIN ARG_REQUIRE "\\;" required)
    list(APPEND definitions "-DREQUIRED=${required}")
  endif()
  if(ARG_BY_ORDINAL)
    list(JOIN ARG_IMPORT_ORDINALS "\\;" importOrdinals)
    list(APPEND definitions "-DBY_ORDINAL=${ARG_BY_ORDINAL}" "-DIMPORT_ORDINALS=${importOrdinals}")
  endif()
  if(ARG_BY_NAME)
    list(JOIN ARG_IMPORT_NAMES "\\;" importNames)
    list(APPEND definitions "-DBY_NAME=${ARG_BY_NAME}" "-DIMPORT_NAMES=${importNames}")
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${definitions} -P ${PROJECT_SOURCE_DIR}/cmake/PeTables.cmake)
  set_tests_properties(${name} PROPERTIES LABELS "exports;windows")
endfunction()
