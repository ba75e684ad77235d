# olm_add_plugin_exports_test(<plug-in target>)
#
# Adds the test <plug-in target>.exports: the built plug-in's dynamic symbol
# table must define getModuleInfoList and getModules and nothing else. The
# check is olm-plugin-exports, built in Tests/Framework, which reads the export
# table with the host library, so it needs no binutils. Any tests folder may use it:
#
#   include(${CMAKE_SOURCE_DIR}/Tests/Framework/PluginExports.cmake)
#   olm_add_plugin_exports_test(OlmModuleSuprema)
include_guard(GLOBAL)

#
# On Windows the test reads the DLL's export table instead (objdump -p, see
# cmake/PeTables.cmake), and olm-plugin-exports is not built.
function(olm_add_plugin_exports_test target)
  if(WIN32)
    olm_add_pe_tables_test(${target}.exports ${target} EXPORTS getModuleInfoList getModules EXPORT_ORDINALS
      ANY_IMPORTS)
  else()
    add_test(NAME ${target}.exports
      COMMAND olm-plugin-exports $<TARGET_FILE:${target}> getModuleInfoList getModules)
  endif()
  set_tests_properties(${target}.exports PROPERTIES LABELS exports)
endfunction()
