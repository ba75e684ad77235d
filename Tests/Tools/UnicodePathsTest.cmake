# Paths with letters beyond ASCII (folders named Café and Тест): a plug-in
# loaded from there by path finds its vendor library beside it (Futronic
# loads its own), the image is written there and analysed from there, and
# OLM_PLUGIN_PATH names such a folder after an entry with a drive letter, its
# folders separated by the system's separator.
#   -DRUN=<launcher or empty> -DCAPTURE=<olm-capture> -DDETECT=<olm-detect>
#   -DPLUGINS=<build's plug-in folder> -DFUTRONIC=<Futronic plug-in file name>
#   -DSEPARATOR=<; or :> -DFOREIGN=<a folder entry that is not there>
#   -DWORK=<scratch folder>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# Wine takes the command line and the environment in the locale's encoding.
set(launch ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8)

macro(run)
  execute_process(COMMAND ${launch} ${RUN} ${ARGN} WORKING_DIRECTORY ${WORK} TIMEOUT 240
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" out "${out}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: status ${status}\n${out}\n${err}")
  endif()
endmacro()

foreach(folder "Café" "Тест")
  file(MAKE_DIRECTORY "${WORK}/${folder}")
  file(COPY ${PLUGINS}/ DESTINATION "${WORK}/${folder}/plugins")

  run(${CAPTURE} capture --plugin "${folder}/plugins/${FUTRONIC}" --out "${folder}/futronic.png")
  if(NOT EXISTS "${WORK}/${folder}/futronic.png")
    message(FATAL_ERROR "capture left no ${folder}/futronic.png:\n${out}")
  endif()
  run(${DETECT} --tsv "${folder}/futronic.png")
  if(NOT out MATCHES "\n${folder}/futronic\\.png\t[0-9]+\t[0-9]+\t1\t")
    message(FATAL_ERROR "olm-detect finds no finger in ${folder}/futronic.png:\n${out}")
  endif()

  set(launch ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 "OLM_PLUGIN_PATH=${FOREIGN}${SEPARATOR}${folder}/plugins")
  run(${CAPTURE} plugins)
  if(NOT out MATCHES "plug-ins in [^\n]*${folder}[/\\\\]plugins:\n[^\n]*OlmModule")
    message(FATAL_ERROR "plugins does not list the plug-ins of OLM_PLUGIN_PATH in ${folder}/plugins:\n${out}")
  endif()
  run(${CAPTURE} capture --plugin suprema --out "${folder}/suprema.png")
  if(NOT out MATCHES "plug-in [^\n]*${folder}[/\\\\]plugins[/\\\\][^\n]*OlmModuleSuprema")
    message(FATAL_ERROR "capture did not take the Suprema plug-in from OLM_PLUGIN_PATH:\n${out}")
  endif()
  set(launch ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8)
endforeach()
