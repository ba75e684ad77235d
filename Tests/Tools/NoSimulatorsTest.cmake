# Builds the project with -DOLM_BUILD_SIMULATORS=OFF, as against installed
# vendor libraries (this build's simulators stand in for them, in a folder of
# their own), and checks that only the plug-ins and tools come out, that
# olm-capture loads the plug-ins and calls none of them bound to a simulator,
# and that the simulator defaults are refused.
#   cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -DCXX=... -DCC=... -DSTANDINS=<folder> -P NoSimulatorsTest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../Support/ScriptHelpers.cmake)

file(REMOVE_RECURSE ${WORK})
set(vendor ${WORK}/vendor)
file(MAKE_DIRECTORY ${vendor})
foreach(brand Suprema Futronic Nitgen Secugen)
  file(COPY_FILE ${STANDINS}/libOlmSim${brand}.so ${vendor}/libOlmSim${brand}.so)
endforeach()
set(common -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release
  -DOLM_BUILD_SIMULATORS=OFF)

# The simulator defaults are refused, naming the setting to give.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/refused ${common}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "OLM_BUILD_SIMULATORS is OFF: set OLM_SUPREMA_VENDOR_LIBRARY")
  message(FATAL_ERROR "the simulator defaults were not refused (${result}):\n${err}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build ${common}
  -DOLM_SUPREMA_VENDOR_LIBRARY=${vendor}/libOlmSimSuprema.so
  -DOLM_NITGEN_VENDOR_LIBRARY=${vendor}/libOlmSimNitgen.so
  -DOLM_SECUGEN_VENDOR_LIBRARY=${vendor}/libOlmSimSecugen.so
  -DOLM_FUTRONIC_VENDOR_FILE=libVendorFutronic.so)
run(${CMAKE_COMMAND} --build ${WORK}/build)
file(GLOB simulators ${WORK}/build/plugins/libOlmSim*)
if(simulators)
  message(FATAL_ERROR "simulators were built: ${simulators}")
endif()
foreach(brand Suprema Futronic Nitgen Secugen)
  if(NOT EXISTS ${WORK}/build/plugins/libOlmModule${brand}.so)
    message(FATAL_ERROR "no ${brand} plug-in was built")
  endif()
endforeach()

# The plug-ins load (their vendor libraries are found) and none is bound to a simulator.
set(ENV{LD_LIBRARY_PATH} ${vendor})
run(${WORK}/build/bin/olm-capture plugins ${WORK}/build/plugins)
if(output MATCHES "bound to simulator" OR NOT output MATCHES "libOlmModuleSuprema.so +module \"Suprema \"")
  message(FATAL_ERROR "olm-capture plugins listed:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK})
