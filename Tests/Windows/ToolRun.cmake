# Runs olm-capture and olm-detect under Wine as a user would:
#   -DRUN=<launcher> -DCAPTURE=<olm-capture.exe> -DDETECT=<olm-detect.exe>
#   -DWORK=<scratch folder> -DCASE=<brand word | plugins | usb>
#   -DSIMULATED=<Name:vendor DLL base name;...> (the brands with simulators)
# A brand: capture --plugin <brand> --out <brand>.png leaves a PNG in which
# olm-detect finds a finger. plugins: every plug-in of SIMULATED with its
# vendor-named simulator. usb: the listing runs.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

macro(run)
  execute_process(COMMAND ${RUN} ${ARGN} WORKING_DIRECTORY ${WORK} TIMEOUT 240
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" out "${out}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: status ${status}\n${out}\n${err}")
  endif()
endmacro()

if(CASE STREQUAL "plugins")
  run(${CAPTURE} plugins)
  if(NOT SIMULATED)
    message(FATAL_ERROR "no SIMULATED brands given")
  endif()
  foreach(pair IN LISTS SIMULATED)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 brand)
    list(GET pair 1 vendor)
    if(NOT out MATCHES "OlmModule${brand}\\.dll +module \"${brand} \"[^\n]* simulator ${vendor}\\.dll")
      message(FATAL_ERROR "plugins does not list OlmModule${brand}.dll with ${vendor}.dll:\n${out}")
    endif()
  endforeach()
elseif(CASE STREQUAL "usb")
  run(${CAPTURE} usb)
  run(${CAPTURE} usb --json)
  if(NOT out MATCHES "\"done\"")
    message(FATAL_ERROR "usb --json wrote no done record:\n${out}")
  endif()
else()
  run(${CAPTURE} capture --plugin ${CASE} --out ${CASE}.png)
  if(NOT EXISTS ${WORK}/${CASE}.png)
    message(FATAL_ERROR "capture left no ${CASE}.png:\n${out}")
  endif()
  run(${DETECT} --tsv ${CASE}.png)
  if(NOT out MATCHES "\n${CASE}\\.png\t[0-9]+\t[0-9]+\t1\t")
    message(FATAL_ERROR "olm-detect finds no finger in the captured ${CASE}.png:\n${out}")
  endif()
endif()
