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

function(olm_add_plugin_exports_test target)
  add_test(NAME ${target}.exports
    COMMAND olm-plugin-exports $<TARGET_FILE:${target}> getModuleInfoList getModules)
  set_tests_properties(${target}.exports PROPERTIES LABELS exports)
endfunction()
