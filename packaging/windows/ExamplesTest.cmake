# The zip's examples/ as a MinGW-w64 user builds them: a CMake project that
# sees nothing but the unpacked zip (find_package(OlmCapture) from its lib/;
# OlmCapture_DIR, since a cross toolchain re-roots CMAKE_PREFIX_PATH),
# then the library host and the C host run under Wine against its plugins/
# and simulators/. OlmHost.dll is copied beside the programs, as a host that
# ships it does.
#   cmake -DUNPACKED=<folder> -DWORK=<scratch> -DTOOLCHAIN=<toolchain file>
#         -DGENERATOR=<generator> -DRUN=<wine launcher> -P ExamplesTest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../Tests/Support/ScriptHelpers.cmake)

file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} -S ${UNPACKED}/examples -B ${WORK} -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
  -DOlmCapture_DIR=${UNPACKED}/lib/cmake/OlmCapture -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK})
file(COPY ${UNPACKED}/bin/OlmHost.dll DESTINATION ${WORK})

run(${RUN} ${WORK}/olm-example-library-host.exe ${UNPACKED}/plugins nitgen)
expect_in("${output}" "OlmModuleNitgen.dll: image of 248 x 292 pixels at 500 dpi from Nitgen NTG_1")
run(${RUN} ${WORK}/olm-example-c-host.exe ${UNPACKED}/plugins/OlmModuleSecugen.dll
  ${UNPACKED}/simulators/sgfplib.dll 2 secugen ${WORK}/secugen.pgm)
expect_in("${output}" "secugen: all checks passed")
if(NOT EXISTS ${WORK}/secugen.pgm)
  message(FATAL_ERROR "the C host wrote no secugen.pgm:\n${output}")
endif()
