# Debian packages made by "cpack -G DEB" in a build directory:
#   libkivo      the library, the kivo tool and the private directory
#   libkivo-dev  headers, kivo.pc and the CMake package
set(CPACK_PACKAGE_NAME libkivo)
set(CPACK_PACKAGE_VENDOR "libKIVO developers")
set(CPACK_PACKAGE_CONTACT "libKIVO developers <kivo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C-callable platform abstraction library for Linux")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkivo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkivo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkivo (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "libKIVO shared library and the kivo tool")
set(CPACK_COMPONENT_DEV_DESCRIPTION "libKIVO headers, pkg-config file and CMake package")
# The tool needs libKIVO.so, which dpkg-shlibdeps finds in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
