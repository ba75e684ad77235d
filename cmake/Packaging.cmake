# The Windows package: the install tree as one zip,
# olm-capture-<version>-win64.zip, holding a folder of the same name:
#   bin/         olm-capture.exe, olm-detect.exe, OlmHost.dll
#   plugins/     OlmModule<Brand>.dll
#   simulators/  the simulated vendor DLLs, under the vendors' names
#   include/     olm/capture.h (C), olm/CaptureInterface.h, olm/CaptureHost.h, olm/host/,
#                olm/detector/QualityFigures.h
#   lib/         OlmHost.dll.a and the simulators' import libraries (MinGW),
#                OlmModule<Brand>.def (any linker), cmake/ and pkgconfig/
#   examples/    the example hosts
#   LICENSE, README.txt
# Made by "cpack" (or the package target) in the build folder.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME olm-capture)
set(CPACK_PACKAGE_VENDOR "Olm")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Olm fingerprint-capture plug-ins, host library and tools for Windows x64")
set(CPACK_PACKAGE_FILE_NAME ${OLM_PACKAGE_FILE_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Stripped also when the build is not (a Debug build's zip).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
