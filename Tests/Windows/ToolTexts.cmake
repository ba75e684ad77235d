# What olm-capture.exe tells a Windows user: help texts with the DLLs' file
# names, ';' between OLM_PLUGIN_PATH's folders and console events instead of
# signals; a plug-in whose vendor DLL is missing named with that DLL and the
# folders looked in; --no-simulate on a simulator with what the README says
# to do (copy the vendor's DLL over it).
#   -DRUN=<launcher> -DCAPTURE=<olm-capture.exe> -DPLUGINS=<plug-in folder> -DWORK=<scratch folder>
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/lonely)
file(COPY ${PLUGINS}/OlmModuleSuprema.dll ${PLUGINS}/OlmModuleFutronic.dll DESTINATION ${WORK}/lonely)

macro(run expected)
  execute_process(COMMAND ${RUN} ${CAPTURE} ${ARGN} WORKING_DIRECTORY ${WORK} TIMEOUT 240
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" out "${out}${err}")
  if(NOT status EQUAL ${expected})
    message(FATAL_ERROR "olm-capture ${ARGN}: status ${status}, expected ${expected}\n${out}")
  endif()
endmacro()
macro(expect pattern)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "olm-capture ${ARGN} does not say \"${pattern}\":\n${out}")
  endif()
endmacro()
macro(refuse pattern)
  if(out MATCHES "${pattern}")
    message(FATAL_ERROR "olm-capture says \"${pattern}\", which is not so on Windows:\n${out}")
  endif()
endmacro()

foreach(command "--help" "plugins;--help" "watch;--help" "capture;--help")
  run(0 ${command})
  refuse("\\.so[^a-z]|SIGTERM|separated by ':'")
endforeach()
run(0 --help)
expect("OlmModule<Brand>\\.dll")
expect("separated by ';'")
expect("143 when\nstopped by a console close")
run(0 plugins --help)
expect("OlmModule\\*\\.dll")

run(1 capture --plugin lonely/OlmModuleSuprema.dll --out x.png)
expect("UFScanner\\.dll \\(needed by OlmModuleSuprema\\.dll\\) was not found: looked in [^\n]*lonely and [^\n]*system32")
run(1 capture --plugin lonely/OlmModuleFutronic.dll --out x.png)
expect("ftrScanAPI\\.dll is neither in the plug-in's folder [^\n]*lonely nor in the system folder")

run(1 capture --plugin nitgen --no-simulate --timeout 1 --out x.png)
expect("NBioBSP\\.dll in [^\n]* is our simulator, so no real reader can arrive through it: copy the vendor's NBioBSP\\.dll over it")
