# Installs the build into a fresh prefix, builds a host program against the
# installed package in a CMake project of its own (and once more with
# pkg-config), and runs it and the installed olm-capture against the
# installed plug-ins and their simulators.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_SOURCE=... -DGENERATOR=...
#       -DCXX=... -DSANITIZE_FLAGS=... -DLIBDIR=... -DBINDIR=... -DINCLUDEDIR=...
#       -DPLUGINDIR=... -DPKG_CONFIG=... -P InstallTest.cmake
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_in text part)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${part}\" in:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(expected
  ${INCLUDEDIR}/olm/CaptureInterface.h
  ${INCLUDEDIR}/olm/CaptureHost.h
  ${INCLUDEDIR}/olm/host/Plugin.h
  ${INCLUDEDIR}/olm/host/PluginFiles.h
  ${INCLUDEDIR}/olm/host/Simulator.h
  ${INCLUDEDIR}/olm/host/Export.h
  ${LIBDIR}/libOlmHost.so
  ${LIBDIR}/cmake/OlmCapture/OlmCaptureConfig.cmake
  ${LIBDIR}/cmake/OlmCapture/OlmCaptureConfigVersion.cmake
  ${LIBDIR}/cmake/OlmCapture/OlmCaptureTargets.cmake
  ${LIBDIR}/pkgconfig/olm-capture.pc
  ${BINDIR}/olm-capture)
foreach(brand Suprema Futronic Nitgen Secugen)
  list(APPEND expected ${PLUGINDIR}/libOlmModule${brand}.so ${PLUGINDIR}/libOlmSim${brand}.so)
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The CMake package, in a project that sees nothing but the prefix.
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/consumer -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
  "-DCMAKE_CXX_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/olm-host-consumer)
expect_in("${output}" "libOlmModuleNitgen.so: image of 248 x 292 pixels at 500 dpi from Nitgen NTG_1")
run(${WORK_DIR}/consumer/olm-interface-consumer ${prefix}/${PLUGINDIR}/libOlmModuleSecugen.so)
expect_in("${output}" "module \"Secugen \" 1162:1000 1162:2000")

# pkg-config, from the same source file.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs olm-capture)
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(${PKG_CONFIG} --variable=plugindir olm-capture)
  string(STRIP "${output}" plugindir)
  separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
  run(${CXX} -std=c++17 ${sanitize} "-DOLM_PLUGIN_FOLDER=\"${plugindir}\"" ${CONSUMER_SOURCE}/HostProgram.cpp
    ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pkg-config-consumer)
  run(${WORK_DIR}/pkg-config-consumer ${plugindir} suprema)
  expect_in("${output}" "libOlmModuleSuprema.so: image of 320 x 480 pixels at 500 dpi from Suprema Biomini_0")
endif()

# The installed tool finds the installed plug-ins by itself.
run(${prefix}/${BINDIR}/olm-capture plugins)
file(REAL_PATH ${prefix}/${PLUGINDIR} installed_plugins)
expect_in("${output}" "plug-ins in ${installed_plugins}:")
expect_in("${output}" "libOlmModuleFutronic.so    module \"Futronic \"")
run(${prefix}/${BINDIR}/olm-capture capture --plugin futronic --out ${WORK_DIR}/installed.png)
expect_in("${output}" "written to ${WORK_DIR}/installed.png")
if(NOT EXISTS ${WORK_DIR}/installed.png)
  message(FATAL_ERROR "the installed olm-capture wrote no image")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
