# Debian packages made by "cpack -G DEB" in a build directory (configured
# with CMAKE_INSTALL_PREFIX=/usr for the multiarch library directory):
#   libkivo         the library, the kivo tool (man page, bash completion)
#                   and the private directory
#   libkivo-dev     headers, kivo.pc, the CMake package and the reference manual
#   libkivo-dbgsym  the debug information of both, by build id
# Files are shipped stripped; their debug information goes into the -dbgsym
# package under /usr/lib/debug/.build-id/, which gdb finds by itself.
set(KIVO_PACKAGE_MAINTAINER "libKIVO developers <libkivo@fenmarsh.example>"
    CACHE STRING "Maintainer field of the Debian packages: Name <address>")
# A revision of 0 with our tag: these packages are made by the project, not
# by the distribution.
set(KIVO_PACKAGE_RELEASE 0kivo1 CACHE STRING "Debian revision of the packages")
if(NOT KIVO_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "KIVO_PACKAGE_MAINTAINER must read 'Name <address>'")
endif()
set(KIVO_DEB_VERSION ${PROJECT_VERSION}-${KIVO_PACKAGE_RELEASE})

# What every package carries in /usr/share/doc/<package>/: the copyright in
# the machine-readable format and a changelog made from the version.
set(KIVO_DEB_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
string(TIMESTAMP KIVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${KIVO_DEB_DIR}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${KIVO_DEB_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/libkivo.lintian-overrides
               ${KIVO_DEB_DIR}/libkivo COPYONLY)
find_program(KIVO_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${KIVO_DEB_DIR}/changelog.Debian.gz
                   COMMAND ${KIVO_GZIP} -9nc ${KIVO_DEB_DIR}/changelog > ${KIVO_DEB_DIR}/changelog.Debian.gz
                   DEPENDS ${KIVO_DEB_DIR}/changelog VERBATIM)
add_custom_target(kivo_deb_changelog ALL DEPENDS ${KIVO_DEB_DIR}/changelog.Debian.gz)
foreach(pkg_comp libkivo:runtime libkivo-dev:dev)
  string(REPLACE ":" ";" pc ${pkg_comp})
  list(GET pc 0 pkg)
  list(GET pc 1 comp)
  install(FILES ${KIVO_DEB_DIR}/copyright ${KIVO_DEB_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
endforeach()
install(FILES ${KIVO_DEB_DIR}/libkivo DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT runtime)

set(CPACK_PACKAGE_NAME libkivo)
set(CPACK_PACKAGE_VENDOR "libKIVO developers")
set(CPACK_PACKAGE_CONTACT "${KIVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIVO_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: the first line of each description is
# its synopsis.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KIVO_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkivo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkivo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkivo (= ${KIVO_DEB_VERSION})")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "C-callable platform abstraction library for Linux
libKIVO gives the services and tools of one product family threads and
locks, logging, containers and typed data, strings and encodings, sockets
and connections with TLS, remote procedure calls, local IPC, shared memory,
files, and process and device services, behind a plain C interface.

This package holds the shared library libKIVO.so, its private TLS library
and the kivo command-line tool, which exercises the library from a shell.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "C-callable platform abstraction library for Linux (development files)
libKIVO gives the services and tools of one product family threads and
locks, logging, containers and typed data, strings and encodings, sockets
and connections with TLS, remote procedure calls, local IPC, shared memory,
files, and process and device services, behind a plain C interface.

This package holds the public headers, the pkg-config file, the CMake
package kivo and the reference manual in HTML.")
# The library activates the ldconfig trigger instead of calling ldconfig
# from maintainer scripts; cpack-fixup.cmake takes out the scripts cpack
# writes for that.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/cpack-fixup.cmake)
# The tool needs libKIVO.so, which dpkg-shlibdeps finds in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
