# Debian packages of an installed build, one per install component:
#
#   cpack -G DEB --config <build>/CPackConfig.cmake
#
# gives olm-capture_<version>_<arch>.deb, olm-capture-simulators_... and
# olm-capture-dev_... in the current folder. The files go under /usr: the
# plug-ins in /usr/lib/olm, the udev rules in /usr/lib/udev/rules.d.
#
# The plug-ins of the default build link our simulated vendor libraries, yet
# olm-capture does not depend on olm-capture-simulators: a machine without
# them loads no plug-in bound to a simulator, and the programs say which
# vendor library is missing. Build with -DOLM_BUILD_SIMULATORS=OFF and the
# vendor's libraries for a package of plug-ins that drive real readers.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME olm-capture)
set(CPACK_PACKAGE_VENDOR "Olm")
set(CPACK_PACKAGE_CONTACT "Olm developers <olm-capture@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fingerprint-capture plug-ins for USB readers of four brands")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

# Installed with DESTDIR and the real prefix, so that what is written at
# install time (the pkg-config file) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET OlmSimSuprema)
  list(APPEND CPACK_COMPONENTS_ALL Simulators)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# The C and C++ run-time libraries from dpkg-shlibdeps; our own libraries
# (libOlmHost, the simulated vendor libraries) are found in the build and
# named below instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY})

set(version_dependency "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME olm-capture)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "fingerprint-capture plug-ins for USB readers of four brands
 Plug-ins (shared libraries that a host fingerprint application loads at run
 time) for the USB fingerprint readers of Suprema, Futronic, Nitgen and
 SecuGen, the host library libOlmHost, the tools olm-capture and olm-detect,
 and udev rules that give the logged-in user access to the readers.
 .
 Plug-ins bound to the simulated vendor libraries need olm-capture-simulators.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "olm-capture-simulators ${version_dependency}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SIMULATORS_PACKAGE_NAME olm-capture-simulators)
set(CPACK_COMPONENT_SIMULATORS_DESCRIPTION "simulated vendor libraries for the olm-capture plug-ins
 Stand-ins for the four brands' vendor libraries that simulate attached
 readers and placed fingers, so that the plug-ins capture on a machine with no
 reader. Not for production machines.")
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_DEPENDS "olm-capture ${version_dependency}")
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_ENHANCES "olm-capture")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME olm-capture-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "headers and packages for building hosts of the olm-capture plug-ins
 The plug-ins' host interface (olm/CaptureInterface.h), the host library's
 headers and link name, its CMake package (find_package(OlmCapture)) and
 pkg-config file (olm-capture).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "olm-capture ${version_dependency}")

include(CPack)
