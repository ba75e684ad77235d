# Installs the build into a fresh prefix, builds the examples against the
# installed package in a CMake project of their own (and once more with
# pkg-config), and runs them and the installed programs against the installed
# plug-ins and their simulators.
#
# cmake -DBUILD_DIR=... -DWORK_DIR=... -DEXAMPLES=... -DGENERATOR=...
#       -DCXX=... -DCC=... -DSANITIZE_FLAGS=... -DLIBDIR=... -DBINDIR=... -DINCLUDEDIR=...
#       -DDOCDIR=... -DMANDIR=... -DDATADIR=... -DVERSION=... -DSOVERSION=... -DPLUGINDIR=... -DPKG_CONFIG=...
#       -DBRANDS=<Name;...> -DUSB_VENDORS=<id;...> -P InstallTest.cmake
# BRANDS are the brands with simulators, USB_VENDORS the vendor ids of the
# udev rules (both from cmake/Brands.cmake).
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../Support/ScriptHelpers.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(expected
  ${INCLUDEDIR}/olm/CaptureInterface.h
  ${INCLUDEDIR}/olm/capture.h
  ${INCLUDEDIR}/olm/CaptureHost.h
  ${INCLUDEDIR}/olm/host/Plugin.h
  ${INCLUDEDIR}/olm/host/PluginFiles.h
  ${INCLUDEDIR}/olm/host/Quality.h
  ${INCLUDEDIR}/olm/host/Simulator.h
  ${INCLUDEDIR}/olm/detector/QualityFigures.h
  ${INCLUDEDIR}/olm/host/Export.h
  ${INCLUDEDIR}/olm/host/Version.h
  ${LIBDIR}/libOlmHost.so
  ${LIBDIR}/libOlmHost.so.${SOVERSION}
  ${LIBDIR}/cmake/OlmCapture/OlmCaptureConfig.cmake
  ${LIBDIR}/cmake/OlmCapture/OlmCaptureConfigVersion.cmake
  ${LIBDIR}/cmake/OlmCapture/OlmCaptureTargets.cmake
  ${LIBDIR}/pkgconfig/olm-capture.pc
  ${BINDIR}/olm-capture
  ${BINDIR}/olm-detect
  ${DOCDIR}/LICENSE
  ${DOCDIR}/README.md
  ${DOCDIR}/CONTRIBUTING.md
  ${DOCDIR}/CHANGELOG.md
  ${DOCDIR}/docs/host-api.md
  ${DOCDIR}/examples/CHost.c
  ${MANDIR}/man1/olm-capture.1.gz
  ${MANDIR}/man1/olm-detect.1.gz
  ${DATADIR}/bash-completion/completions/olm-capture
  ${DATADIR}/bash-completion/completions/olm-detect
  ${DATADIR}/zsh/vendor-completions/_olm-capture
  lib/udev/rules.d/70-olm-fingerprint-readers.rules)
foreach(brand IN LISTS BRANDS)
  list(APPEND expected ${PLUGINDIR}/libOlmModule${brand}.so ${PLUGINDIR}/libOlmSim${brand}.so)
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# Internal headers stay out of the package: the headers installed are the
# interface's and the host library's, and no others.
file(GLOB_RECURSE installed_headers RELATIVE ${prefix} ${prefix}/${INCLUDEDIR}/*)
foreach(header IN LISTS installed_headers)
  if(NOT header IN_LIST expected)
    message(FATAL_ERROR "installed, although internal: ${header}")
  endif()
endforeach()

file(READ ${prefix}/${DOCDIR}/LICENSE licence)
expect_in("${licence}" "Apache License")
expect_in("${licence}" "Version 2.0, January 2004")
file(READ ${prefix}/${DOCDIR}/CHANGELOG.md changes)
expect_in("${changes}" "## ${VERSION}")

# The installed README's links lead to installed files, as in the source tree.
include(${CMAKE_CURRENT_LIST_DIR}/../Tools/DocLinks.cmake)
olm_check_doc_links(${prefix}/${DOCDIR} README.md CONTRIBUTING.md docs/*.md)

# The manual pages hold every command and option of the installed programs.
include(${CMAKE_CURRENT_LIST_DIR}/InstalledManPages.cmake)
foreach(program olm-capture olm-detect)
  check_man_page(${prefix}/${BINDIR}/${program} ${prefix}/${MANDIR}/man1/${program}.1.gz)
endforeach()

file(READ ${prefix}/lib/udev/rules.d/70-olm-fingerprint-readers.rules rules)
if(NOT USB_VENDORS)
  message(FATAL_ERROR "no USB vendor ids given")
endif()
foreach(vendor IN LISTS USB_VENDORS)
  expect_in("${rules}" "ATTR{idVendor}==\"${vendor}\", MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\"")
endforeach()

# The exported target carries C++17 to its users.
file(READ ${prefix}/${LIBDIR}/cmake/OlmCapture/OlmCaptureTargets.cmake targets)
expect_in("${targets}" "INTERFACE_COMPILE_FEATURES \"cxx_std_17\"")

# The shared library's name carries the version that decides compatibility.
run(readelf -d ${prefix}/${LIBDIR}/libOlmHost.so)
expect_in("${output}" "Library soname: [libOlmHost.so.${SOVERSION}]")

# The examples, in a project that sees nothing but the prefix.
run(${CMAKE_COMMAND} -S ${EXAMPLES} -B ${WORK_DIR}/examples -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
  "-DCMAKE_CXX_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples)
run(${WORK_DIR}/examples/olm-example-library-host)
expect_in("${output}" "built with libOlmHost ${VERSION}, running with ${VERSION}")
expect_in("${output}" "libOlmModuleNitgen.so: image of 248 x 292 pixels at 500 dpi from Nitgen NTG_1")
set(plugins ${prefix}/${PLUGINDIR})
run(${WORK_DIR}/examples/olm-example-raw-host ${plugins}/libOlmModuleSecugen.so ${plugins}/libOlmSimSecugen.so 2)
expect_in("${output}" "USB ids: 1162:1000 1162:2000\nmodule \"Secugen \"\nimage of 260 x 300 pixels at 500 dpi from Secugen SCG_2")
run(${WORK_DIR}/examples/olm-example-c-host ${plugins}/libOlmModuleSuprema.so ${plugins}/libOlmSimSuprema.so
  C-HOST-1 suprema)
expect_in("${output}" "image 320 x 480 at 500 dpi\nsuprema: all checks passed")

# The package's version rule: the same minor version is found, another not.
file(WRITE ${WORK_DIR}/versions/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(Versions LANGUAGES CXX)
find_package(OlmCapture \${WANTED})
if(OlmCapture_FOUND)
  message(STATUS \"found: TRUE\")
else()
  message(STATUS \"found: FALSE\")
endif()
")
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" major_minor "${VERSION}")
math(EXPR next_minor "${CMAKE_MATCH_2} + 1")
foreach(pair "${major_minor}:TRUE" "${CMAKE_MATCH_1}.${next_minor}:FALSE")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 wanted)
  list(GET pair 1 found)
  file(REMOVE_RECURSE ${WORK_DIR}/versions/build)
  run(${CMAKE_COMMAND} -S ${WORK_DIR}/versions -B ${WORK_DIR}/versions/build -DCMAKE_PREFIX_PATH=${prefix}
    -DWANTED=${wanted} -DCMAKE_CXX_COMPILER=${CXX})
  expect_in("${output}" "found: ${found}")
endforeach()

# pkg-config: plain absolute paths into the prefix, and the same example.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs olm-capture)
  expect_in("${output}" "-I${prefix}/${INCLUDEDIR} -L${prefix}/${LIBDIR} -lOlmHost")
  if(output MATCHES "/\\.\\./|//")
    message(FATAL_ERROR "pkg-config paths are not normalised: ${output}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(${PKG_CONFIG} --variable=plugindir olm-capture)
  string(STRIP "${output}" plugindir)
  expect_in("${plugindir}" "${prefix}/${PLUGINDIR}")
  separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")
  # As the README gives it: nothing but what pkg-config says.
  run(${CXX} -std=c++17 ${sanitize} ${EXAMPLES}/LibraryHost.cpp
    ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/pkg-config-library-host)
  execute_process(COMMAND ${WORK_DIR}/pkg-config-library-host RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT status EQUAL 2 OR NOT err MATCHES "usage: olm-example-library-host PLUGIN_FOLDER")
    message(FATAL_ERROR "without a plug-in folder the pkg-config host exited ${status}: ${err}")
  endif()
  run(${WORK_DIR}/pkg-config-library-host ${plugindir} suprema)
  expect_in("${output}" "libOlmModuleSuprema.so: image of 320 x 480 pixels at 500 dpi from Suprema Biomini_0")
  run(${CXX} -std=c++17 ${sanitize} ${EXAMPLES}/RawHost.cpp -I${prefix}/${INCLUDEDIR} -ldl -pthread
    -o ${WORK_DIR}/pkg-config-raw-host)
  run(${WORK_DIR}/pkg-config-raw-host ${plugindir}/libOlmModuleNitgen.so ${plugindir}/libOlmSimNitgen.so 1)
  expect_in("${output}" "image of 248 x 292 pixels at 500 dpi from Nitgen NTG_1")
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
# olm-capture detect runs the installed olm-detect.
run(${prefix}/${BINDIR}/olm-capture detect ${WORK_DIR}/installed.png)
expect_in("${output}" "${WORK_DIR}/installed.png: finger")
run(${prefix}/${BINDIR}/olm-detect --version)
expect_in("${output}" "olm-detect ${VERSION}")
file(REMOVE_RECURSE ${WORK_DIR})
