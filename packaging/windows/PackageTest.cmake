# The Windows zip as a user gets it:
#   cmake -DCPACK=<cpack> -DBUILD_DIR=<build> -DWORK=<scratch>
#         -DUNPACKED=<folder> -DCC=<MinGW C compiler> -DRUN=<wine launcher>
#         -DVERSION_INFO=<olm-version-info.exe> -DVERSION=<x.y.z> -DZIP=<name>
#         -DPLUGINS=<plug-in base names> -DSIMULATORS=<vendor DLL base names>
#         -P PackageTest.cmake
# Makes the zip with CPack, unpacks it into UNPACKED (removed first), checks
# its layout and every DLL's and EXE's version resource, prints the sizes,
# and builds examples/CHost.c from the zip alone (include/ and the source) into
# WORK/c-host.exe, for the tests that run the main job and the C host there.
include(${CMAKE_CURRENT_LIST_DIR}/../../Tests/Support/ScriptHelpers.cmake)

run(${CPACK} --config ${BUILD_DIR}/CPackConfig.cmake -B ${BUILD_DIR}/package)
set(zip ${BUILD_DIR}/package/${ZIP}.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no ${zip}")
endif()

file(REMOVE_RECURSE ${UNPACKED} ${WORK}/extract)
file(MAKE_DIRECTORY ${WORK}/extract)
file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${WORK}/extract)
file(GLOB top RELATIVE ${WORK}/extract ${WORK}/extract/*)
if(NOT top STREQUAL ZIP)
  message(FATAL_ERROR "the zip holds ${top}, not the one folder ${ZIP}")
endif()
file(RENAME ${WORK}/extract/${ZIP} ${UNPACKED})

# Exactly these programs, plug-ins and simulators; the rest at least.
function(expect_exactly folder)
  file(GLOB found RELATIVE ${UNPACKED}/${folder} ${UNPACKED}/${folder}/*)
  list(SORT found)
  set(wanted ${ARGN})
  list(SORT wanted)
  if(NOT found STREQUAL wanted)
    message(FATAL_ERROR "${folder}/ holds \"${found}\", expected \"${wanted}\"")
  endif()
endfunction()
expect_exactly(bin OlmHost.dll olm-capture.exe olm-detect.exe)
if(NOT PLUGINS OR NOT SIMULATORS)
  message(FATAL_ERROR "give PLUGINS and SIMULATORS")
endif()
list(TRANSFORM PLUGINS APPEND .dll OUTPUT_VARIABLE plugin_files)
list(TRANSFORM SIMULATORS APPEND .dll OUTPUT_VARIABLE simulator_files)
list(TRANSFORM PLUGINS PREPEND lib/ OUTPUT_VARIABLE def_files)
list(TRANSFORM def_files APPEND .def)
expect_exactly(plugins ${plugin_files})
expect_exactly(simulators ${simulator_files})
foreach(file LICENSE README.txt include/olm/capture.h include/olm/CaptureInterface.h include/olm/CaptureHost.h
    include/olm/host/Plugin.h include/olm/host/Version.h lib/OlmHost.dll.a lib/cmake/OlmCapture/OlmCaptureConfig.cmake
    ${def_files}
    examples/CHost.c examples/RawHost.cpp examples/LibraryHost.cpp examples/CMakeLists.txt examples/ctypes_host.py)
  if(NOT EXISTS ${UNPACKED}/${file})
    message(FATAL_ERROR "the zip lacks ${file}")
  endif()
endforeach()
file(READ ${UNPACKED}/lib/OlmModuleNitgen.def def)
if(NOT def MATCHES "LIBRARY \"OlmModuleNitgen.dll\"\nEXPORTS\n  getModuleInfoList\n  getModules\n")
  message(FATAL_ERROR "lib/OlmModuleNitgen.def:\n${def}")
endif()

# Every DLL and EXE: its version resource, and its size.
file(GLOB binaries RELATIVE ${UNPACKED} ${UNPACKED}/bin/* ${UNPACKED}/plugins/* ${UNPACKED}/simulators/*)
execute_process(COMMAND ${RUN} ${VERSION_INFO} ${binaries} WORKING_DIRECTORY ${UNPACKED}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(REPLACE "\r\n" "\n" out "${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "version resources: status ${status}\n${out}\n${err}")
endif()
set(sizes "")
foreach(binary IN LISTS binaries)
  get_filename_component(name ${binary} NAME)
  if(NOT out MATCHES "${binary}\t${VERSION}\\.0\tOlm fingerprint-capture plug-ins\t[^\t\n]+\t${name}\n")
    message(FATAL_ERROR "${binary} has not the version resource expected (${VERSION}, the product name, "
                        "its file name):\n${out}")
  endif()
  file(SIZE ${UNPACKED}/${binary} size)
  string(APPEND sizes "  ${binary} ${size}\n")
endforeach()
file(SIZE ${zip} zipSize)
message(STATUS "${ZIP}.zip: ${zipSize} bytes; unpacked:\n${sizes}${out}")

# A C host from the zip alone, as its README tells.
run(${CC} -std=c11 -O2 -Wall -Wextra -Werror -I${UNPACKED}/include ${UNPACKED}/examples/CHost.c
  -o ${WORK}/c-host.exe)
