# Debian packages of a build, one per install component:
#
#   cd <build> && cpack -G DEB
#
# gives olm-capture_<version>_<arch>.deb, olm-capture-simulators_... and
# olm-capture-dev_... in <build>/packages. The files go under /usr: the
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
set(OLM_PACKAGE_MAINTAINER "OlmCapture developers <olm-capture@localhost>" CACHE STRING
  "Maintainer of the Debian packages: a name and a mail address")
set(CPACK_PACKAGE_CONTACT "${OLM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description begins with its own summary line; a package
# summary would be put before each.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

# Installed with DESTDIR and the real prefix, so that what is written at
# install time (the pkg-config file) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
foreach(word IN LISTS OLM_SIMULATED_BRANDS)
  if(TARGET OlmSim${OLM_BRAND_${word}_NAME})
    list(APPEND CPACK_COMPONENTS_ALL Simulators)
    break()
  endif()
endforeach()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)

# The C and C++ run-time libraries from dpkg-shlibdeps; our own libraries
# (libOlmHost, the simulated vendor libraries) are found in the build and
# named below instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY})

set(version_dependency "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME olm-capture)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "fingerprint-capture plug-ins for USB readers of four brands
Plug-ins (shared libraries that a host fingerprint application loads at run
time) for the USB fingerprint readers of Suprema, Futronic, Nitgen and
SecuGen, the host library libOlmHost, the tools olm-capture and olm-detect,
and udev rules that give the logged-in user access to the readers.

Plug-ins bound to the simulated vendor libraries need olm-capture-simulators.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "olm-capture-simulators ${version_dependency}")
# libOlmHost's shlibs entry, for packages of hosts that link it (written
# here: cpack's own would warn about every plug-in, which has no soname).
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/shlibs.in ${CMAKE_CURRENT_BINARY_DIR}/debian/shlibs @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers
  ${CMAKE_CURRENT_BINARY_DIR}/debian/shlibs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SIMULATORS_PACKAGE_NAME olm-capture-simulators)
set(CPACK_DEBIAN_SIMULATORS_DESCRIPTION "simulated vendor libraries for the olm-capture plug-ins
Stand-ins for the four brands' vendor libraries that simulate attached
readers and placed fingers, so that the plug-ins capture on a machine with no
reader. Not for production machines.")
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_DEPENDS "olm-capture ${version_dependency}")
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_ENHANCES "olm-capture")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME olm-capture-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "headers and packages for building hosts of the olm-capture plug-ins
The plug-ins' host interface (olm/CaptureInterface.h), the host library's
headers and link name, its CMake package (find_package(OlmCapture)) and
pkg-config file (olm-capture).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "olm-capture ${version_dependency}")

# Each package's copyright file and Debian change log (which points to
# CHANGELOG.md), where Debian looks for them; packages only (a component's
# EXCLUDE_FROM_ALL files are installed when it is packaged). The log's date is
# the configure time, or SOURCE_DATE_EPOCH.
string(TIMESTAMP OLM_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -n -9 -f ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
foreach(pair Runtime:olm-capture Simulators:olm-capture-simulators Development:olm-capture-dev)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
