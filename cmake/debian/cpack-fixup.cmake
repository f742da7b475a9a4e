# Runs after cpack has made the packages, and mends what cpack gets wrong:
# - cpack calls ldconfig from a postinst and postrm of its own for a library
#   in /usr/lib; the package activates the ldconfig trigger instead, so those
#   two scripts go;
# - the debug package's md5sums name the staging paths, its .debug files are
#   executable, and it has no /usr/share/doc entry: its md5sums are made
#   anew, the files get mode 0644, and its doc directory is a link to that
#   of the package it belongs to (which it depends on).
find_program(DPKG_DEB dpkg-deb REQUIRED)
set(ldconfig_only "^#!/bin/sh[\n\t ]*(set -e[\n\t ]*)?(if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then[\n\t ]*ldconfig[\n\t ]*fi[\n\t ]*)?$")

function(kivo_write_md5sums tree)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(text "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${f}")
      file(MD5 "${tree}/${f}" sum)
      string(APPEND text "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${text}")
endfunction()

foreach(pkg IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${pkg}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} -R "${pkg}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${DPKG_DEB} -f "${pkg}" Package OUTPUT_VARIABLE name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(READ "${tree}/DEBIAN/${script}" text)
      if(text MATCHES "${ldconfig_only}")
        file(REMOVE "${tree}/DEBIAN/${script}")
      endif()
    endif()
  endforeach()
  if(name MATCHES "^(.+)-dbgsym$")
    set(owner ${CMAKE_MATCH_1})
    file(GLOB_RECURSE debug_files "${tree}/usr/lib/debug/*.debug")
    foreach(f IN LISTS debug_files)
      file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK ${owner} "${tree}/usr/share/doc/${name}" SYMBOLIC)
    kivo_write_md5sums("${tree}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz -b "${tree}" "${pkg}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
