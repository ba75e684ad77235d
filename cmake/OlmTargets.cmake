# Helpers shared by the plug-ins and the simulated vendor libraries.

include(GNUInstallDirs)
set(OLM_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)
set(OLM_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)
# Where the plug-ins and the simulated vendor libraries are installed,
# relative to the prefix. On Linux side by side in lib/olm: a plug-in links
# its simulator through its run path ($ORIGIN). On Windows apart, in plugins/
# and simulators/, so that a vendor's DLL installed beside the plug-ins or in
# the system folders is never shadowed by a simulator of the same name; a
# host that wants the simulators loads them first (olm-capture does, README
# "Windows x64").
if(WIN32)
  set(olm_plugindir_default plugins)
  set(olm_simulatordir_default simulators)
else()
  set(olm_plugindir_default ${CMAKE_INSTALL_LIBDIR}/olm)
  set(olm_simulatordir_default ${CMAKE_INSTALL_LIBDIR}/olm)
endif()
set(OLM_INSTALL_PLUGINDIR ${olm_plugindir_default} CACHE STRING "Install folder of the plug-ins, relative to the prefix")
set(OLM_INSTALL_SIMULATORDIR ${olm_simulatordir_default} CACHE STRING
  "Install folder of the simulated vendor libraries, relative to the prefix")

# A shared library that exports exactly what its version script lists, with
# everything it links statically kept hidden and every symbol resolved at link
# time. Products are installed into destination: a plug-in (a MODULE) as part
# of the Runtime component, a simulated vendor library (SHARED) as part of
# Simulators, which a production machine leaves out. The test-only builds that
# the test folders make with the same functions are not installed.
function(_olm_add_sealed_library target type exports destination)
  add_library(${target} ${type} ${ARGN})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${exports})
  if(WIN32)
    _olm_windows_exports(${target} ${exports})
  else()
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${exports}
      -Wl,--exclude-libs,ALL
      -Wl,--no-undefined)
  endif()
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/Tests/" inTests)
  set(component Simulators)
  if(type STREQUAL "MODULE")
    set(component Runtime)
  endif()
  if(NOT inTests EQUAL 0)
    install(TARGETS ${target}
      LIBRARY DESTINATION ${destination} COMPONENT ${component}
      RUNTIME DESTINATION ${destination} COMPONENT ${component})
    # For a host that links a plug-in rather than loading it, on Windows
    # with a linker other than MinGW's too (lib /def:OlmModuleNitgen.def).
    if(WIN32 AND type STREQUAL "MODULE")
      install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
    endif()
  endif()
  if(target MATCHES "^OlmModule(.+)$")
    olm_version_resource(${target} "${CMAKE_MATCH_1} fingerprint-capture plug-in")
  elseif(target MATCHES "^OlmSim(.+)$")
    olm_version_resource(${target} "Simulated ${CMAKE_MATCH_1} vendor library")
  else()
    olm_version_resource(${target} ${target})
  endif()
endfunction()

# The names a version script exports: those under global:, comments dropped.
function(olm_version_script_names map outVar)
  file(READ ${map} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX MATCH "global:([^}]*)local:" globals "${text}")
  string(REPLACE ";" " " globals "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${globals}")
  set(${outVar} ${names} PARENT_SCOPE)
endfunction()

# On Windows a DLL exports what a module-definition file lists. A .def given
# as exports is used as it is; a version script is turned into one naming the
# same functions. Nothing else leaves the DLL: its objects mark no exports.
function(_olm_windows_exports target exports)
  if(exports MATCHES "\\.def$")
    set(def ${exports})
  else()
    olm_version_script_names(${exports} names)
    list(JOIN names "\n  " lines)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    file(GENERATE OUTPUT ${def} CONTENT "LIBRARY \"$<TARGET_FILE_NAME:${target}>\"\nEXPORTS\n  ${lines}\n")
  endif()
  target_sources(${target} PRIVATE ${def})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  # DLLs are run-time files on Windows; they go where the library folder is
  # set, also when it is set after this.
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY $<TARGET_PROPERTY:${target},LIBRARY_OUTPUT_DIRECTORY>)
  # No lib prefix: OlmModuleSuprema.dll, as Windows names libraries.
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
endfunction()

# olm_version_resource(<target> <description>)
# On Windows, a version resource in the DLL or EXE (cmake/version.rc.in): file
# and product version, product name, description and file name, as
# Explorer's Details tab and GetFileVersionInfo show them. Nothing elsewhere.
function(olm_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(OLM_RC_FILE_TYPE VFT_APP)
  else()
    set(OLM_RC_FILE_TYPE VFT_DLL)
  endif()
  set(OLM_RC_DESCRIPTION "${description}")
  set(OLM_RC_INTERNAL_NAME "${target}")
  set(OLM_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  file(READ ${OLM_VERSION_RC_TEMPLATE} template)
  string(CONFIGURE "${template}" text @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
  file(GENERATE OUTPUT ${rc} CONTENT "${text}")
  target_sources(${target} PRIVATE ${rc})
endfunction()

# olm_library_file(<base> <var>): the file name of the library built from
# <base> by the functions here: lib<base>.so, or <base>.dll on Windows.
function(olm_library_file base var)
  if(WIN32)
    set(${var} ${base}.dll PARENT_SCOPE)
  else()
    set(${var} lib${base}.so PARENT_SCOPE)
  endif()
endfunction()

# olm_add_plugin(<target> SOURCES ... [LIBRARIES ...])
# A plug-in: a loadable module that exports exactly getModuleInfoList and
# getModules. Everything it links statically (the framework included) stays
# hidden, so several plug-ins can live in one process without sharing state.
# It finds the vendor library it links in its own folder, and only there: the
# run path is exactly $ORIGIN also in the build tree (the build's own run path
# would add an empty entry, which the loader takes for the current directory).
function(olm_add_plugin target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  _olm_add_sealed_library(${target} MODULE ${OLM_PLUGIN_EXPORTS} ${OLM_INSTALL_PLUGINDIR} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE olm_capture_common ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# olm_add_simulator(<target> SOURCES ... EXPORTS <map file>
#                   [WINDOWS_NAME <vendor DLL> WINDOWS_EXPORTS <.def>] [LIBRARIES ...])
# A simulated vendor library: exports its vendor functions and the control
# interface listed in its map file, nothing else. On Windows it carries the
# vendor DLL's file name (WINDOWS_NAME, without .dll), so that the real DLL
# replaces it by being copied over it, and WINDOWS_EXPORTS, where given,
# replaces the map (Suprema's exports by ordinal).
function(olm_add_simulator target)
  cmake_parse_arguments(ARG "" "EXPORTS;WINDOWS_NAME;WINDOWS_EXPORTS" "SOURCES;LIBRARIES" ${ARGN})
  set(exports ${ARG_EXPORTS})
  if(WIN32 AND ARG_WINDOWS_EXPORTS)
    set(exports ${ARG_WINDOWS_EXPORTS})
  endif()
  _olm_add_sealed_library(${target} SHARED ${exports} ${OLM_INSTALL_SIMULATORDIR} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE olm_simulator_core ${ARG_LIBRARIES})
  if(WIN32 AND ARG_WINDOWS_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_WINDOWS_NAME})
  endif()
endfunction()
