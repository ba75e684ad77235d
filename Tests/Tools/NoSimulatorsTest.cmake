# Builds the project with -DOLM_BUILD_SIMULATORS=OFF, as against installed
# vendor libraries (this build's simulators stand in for them, in a folder of
# their own), and checks that only the plug-ins and tools come out, that
# olm-capture loads the plug-ins and calls none of them bound to a simulator,
# and that the simulator defaults are refused.
#   cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -DCXX=... -DCC=... -DSTANDINS=<folder>
#         -DBRANDS=<Name:setting:LINKED|LOADED;...> -P NoSimulatorsTest.cmake
# BRANDS: the brands with simulators and their vendor settings (cmake/Brands.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/../Support/ScriptHelpers.cmake)

file(REMOVE_RECURSE ${WORK})
set(vendor ${WORK}/vendor)
file(MAKE_DIRECTORY ${vendor})
# Each linked library is the stand-in by path; a loaded one a file name the
# plug-in looks for (absent here: the plug-ins load without it).
set(brand_names "")
set(settings "")
foreach(row IN LISTS BRANDS)
  string(REPLACE ":" ";" row ${row})
  list(GET row 0 brand)
  list(GET row 1 setting)
  list(GET row 2 binding)
  list(APPEND brand_names ${brand})
  file(COPY_FILE ${STANDINS}/libOlmSim${brand}.so ${vendor}/libOlmSim${brand}.so)
  if(binding STREQUAL "LINKED")
    list(APPEND settings -D${setting}=${vendor}/libOlmSim${brand}.so)
  else()
    list(APPEND settings -D${setting}=libVendor${brand}.so)
  endif()
endforeach()
if(NOT brand_names)
  message(FATAL_ERROR "no BRANDS given")
endif()
set(common -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release
  -DOLM_BUILD_SIMULATORS=OFF)

# The simulator defaults are refused, naming the setting to give.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/refused ${common}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "OLM_BUILD_SIMULATORS is OFF: set OLM_SUPREMA_VENDOR_LIBRARY")
  message(FATAL_ERROR "the simulator defaults were not refused (${result}):\n${err}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build ${common} ${settings})
run(${CMAKE_COMMAND} --build ${WORK}/build)
file(GLOB simulators ${WORK}/build/plugins/libOlmSim*)
if(simulators)
  message(FATAL_ERROR "simulators were built: ${simulators}")
endif()
foreach(brand IN LISTS brand_names)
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

# A Suprema library with names of its own (here: the simulator behind
# functions named vendor<Role>) is bound by OLM_SUPREMA_VENDOR_NAMES; a
# mapping that leaves a role out is refused at configuration.
set(roles libraryInit libraryUninit setDeviceCallback deviceCount deviceHandle deviceIdText readParameter
  writeParameter imageGeometry grabImage copyImage frameDone abortCapture)
set(names)
foreach(role IN LISTS roles)
  string(SUBSTRING ${role} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${role} 1 -1 rest)
  list(APPEND names "${role}=vendor${first}${rest}")
endforeach()
file(WRITE ${vendor}/VendorSuprema.cpp [[
#include "SupremaVendor.h"
#define FORWARD(Role, parameters, arguments) \
    extern "C" OLM_EXPORT SupremaResult vendor##Role parameters { return olmSuprema##Role arguments; }
FORWARD(LibraryInit, (void), ())
FORWARD(LibraryUninit, (void), ())
FORWARD(SetDeviceCallback, (SupremaDeviceHandler h, void* c), (h, c))
FORWARD(DeviceCount, (int32_t* n), (n))
FORWARD(DeviceHandle, (int32_t p, SupremaHandle* h), (p, h))
FORWARD(DeviceIdText, (SupremaHandle h, char* t), (h, t))
FORWARD(ReadParameter, (SupremaHandle h, int32_t p, void* v), (h, p, v))
FORWARD(WriteParameter, (SupremaHandle h, int32_t p, void* v), (h, p, v))
FORWARD(ImageGeometry, (SupremaHandle h, int32_t* w, int32_t* g, int32_t* r), (h, w, g, r))
FORWARD(GrabImage, (SupremaHandle h), (h))
FORWARD(CopyImage, (SupremaHandle h, uint8_t* p), (h, p))
FORWARD(FrameDone, (SupremaHandle h), (h))
FORWARD(AbortCapture, (SupremaHandle h), (h))
]])
run(${CXX} -std=c++17 -shared -fPIC -I${SOURCE}/Library/Capture/CaptureSuprema -I${SOURCE}/Library/Platform/include
  ${vendor}/VendorSuprema.cpp -L${vendor} -lOlmSimSuprema -Wl,-rpath,${vendor} -o ${vendor}/libVendorSuprema.so)
set(partial ${names})
list(REMOVE_AT partial 3)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/partial ${common} ${settings}
  -DOLM_SUPREMA_VENDOR_LIBRARY=${vendor}/libVendorSuprema.so "-DOLM_SUPREMA_VENDOR_NAMES=${partial}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "OLM_SUPREMA_VENDOR_NAMES names no function for the role deviceCount")
  message(FATAL_ERROR "a mapping without deviceCount was not refused (${result}):\n${err}")
endif()
# (execute_process itself: the list of pairs must stay one argument)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build
  -DOLM_SUPREMA_VENDOR_LIBRARY=${vendor}/libVendorSuprema.so "-DOLM_SUPREMA_VENDOR_NAMES=${names}"
  RESULT_VARIABLE result ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with OLM_SUPREMA_VENDOR_NAMES failed:\n${err}")
endif()
run(${CMAKE_COMMAND} --build ${WORK}/build --target OlmModuleSuprema)
run(${WORK}/build/bin/olm-capture plugins ${WORK}/build/plugins)
if(NOT output MATCHES "libOlmModuleSuprema.so +module \"Suprema \"  USB 16d1:")
  message(FATAL_ERROR "the Suprema plug-in bound to vendor names did not load:\n${output}")
endif()
run(nm -D --undefined-only ${WORK}/build/plugins/libOlmModuleSuprema.so)
if(output MATCHES "olmSuprema" OR NOT output MATCHES "vendorLibraryInit")
  message(FATAL_ERROR "the Suprema plug-in does not call the vendor's names:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK})
