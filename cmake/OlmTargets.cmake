# Helpers shared by the plug-ins and the simulated vendor libraries.

include(GNUInstallDirs)
set(OLM_PLUGIN_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map)
# Plug-ins and simulated vendor libraries are installed side by side here.
set(OLM_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/olm CACHE STRING "Install folder of the plug-ins, relative to the prefix")

# Products are installed into the plug-in folder; the test-only builds that
# the test folders make with the same functions are not.
function(_olm_install_product target)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/Tests/" inTests)
  if(NOT inTests EQUAL 0)
    install(TARGETS ${target} LIBRARY DESTINATION ${OLM_INSTALL_PLUGINDIR})
  endif()
endfunction()

# olm_add_plugin(<target> SOURCES ... [LIBRARIES ...])
# A plug-in: a loadable module that exports exactly getModuleInfoList and
# getModules. Everything it links statically (the framework included) stays
# hidden, so several plug-ins can live in one process without sharing state.
function(olm_add_plugin target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE olm_capture_common ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    LINK_DEPENDS ${OLM_PLUGIN_EXPORTS})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${OLM_PLUGIN_EXPORTS}
    -Wl,--exclude-libs,ALL
    -Wl,--no-undefined)
  _olm_install_product(${target})
endfunction()

# olm_add_simulator(<target> SOURCES ... EXPORTS <map file>)
# A simulated vendor library: exports its vendor functions and the control
# interface listed in its map file, nothing else.
function(olm_add_simulator target)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE olm_simulator_core ${ARG_LIBRARIES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${ARG_EXPORTS})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${ARG_EXPORTS}
    -Wl,--exclude-libs,ALL
    -Wl,--no-undefined)
  _olm_install_product(${target})
endfunction()
