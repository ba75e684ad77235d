# Helpers shared by the plug-ins and the simulated vendor libraries.

include(GNUInstallDirs)
set(OLM_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)
# Plug-ins and simulated vendor libraries are installed side by side here.
set(OLM_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/olm CACHE STRING "Install folder of the plug-ins, relative to the prefix")

# A shared library that exports exactly what its version script lists, with
# everything it links statically kept hidden and every symbol resolved at link
# time. Products are installed into the plug-in folder; the test-only builds
# that the test folders make with the same functions are not.
function(_olm_add_sealed_library target type exports)
  add_library(${target} ${type} ${ARGN})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${exports})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${exports}
    -Wl,--exclude-libs,ALL
    -Wl,--no-undefined)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/Tests/" inTests)
  if(NOT inTests EQUAL 0)
    install(TARGETS ${target} LIBRARY DESTINATION ${OLM_INSTALL_PLUGINDIR})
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
  _olm_add_sealed_library(${target} MODULE ${OLM_PLUGIN_EXPORTS} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE olm_capture_common ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# olm_add_simulator(<target> SOURCES ... EXPORTS <map file> [LIBRARIES ...])
# A simulated vendor library: exports its vendor functions and the control
# interface listed in its map file, nothing else.
function(olm_add_simulator target)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;LIBRARIES" ${ARGN})
  _olm_add_sealed_library(${target} SHARED ${ARG_EXPORTS} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE olm_simulator_core ${ARG_LIBRARIES})
endfunction()
