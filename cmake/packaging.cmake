# Installation, man pages, bash completion and the Debian package.
#
#   cmake --install build --prefix /usr/local      installs the programs, man pages and examples
#   scripts/package.sh                             builds build-package/flashtx_VERSION_ARCH.deb
#
# The version is the project's (project(flashtx VERSION ...)), the same that --version shows.

include(GNUInstallDirs)

# Man pages: roff generated from the scdoc sources in doc/ at build time.
find_program(SCDOC_EXECUTABLE scdoc)
set(FLASHTX_MAN_PAGES flashtx.1 flashtx-sim.1)
set(FLASHTX_MAN_OUTPUTS)
if(SCDOC_EXECUTABLE)
  foreach(page IN LISTS FLASHTX_MAN_PAGES)
    set(source ${CMAKE_SOURCE_DIR}/doc/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${SCDOC_EXECUTABLE} < ${source} > ${output}
      COMMAND gzip -9nkf ${output}
      DEPENDS ${source}
      BYPRODUCTS ${output}.gz
      COMMENT "Generating man page ${page}"
      VERBATIM)
    list(APPEND FLASHTX_MAN_OUTPUTS ${output})
  endforeach()
  add_custom_target(flashtx_man ALL DEPENDS ${FLASHTX_MAN_OUTPUTS})
  list(TRANSFORM FLASHTX_MAN_OUTPUTS APPEND .gz OUTPUT_VARIABLE FLASHTX_MAN_GZ)
  install(FILES ${FLASHTX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc not found: the man pages are neither built nor installed "
                  "(apt-get install scdoc)")
endif()

install(TARGETS flashtx flashtx-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES examples/DEMO.PPR examples/DEMO.cfg examples/demo.c contrib/flashtx@.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The README with what it links, at the same relative paths.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY doc/pictures/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc/pictures
        FILES_MATCHING PATTERN "*.svg")
install(FILES bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)

# bash-completion loads a command's completion from a file named after the command.
set(FLASHTX_COMPLETIONS_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES contrib/flashtx.bash-completion DESTINATION ${FLASHTX_COMPLETIONS_DIR}
        RENAME flashtx)
install(FILES contrib/flashtx.bash-completion DESTINATION ${FLASHTX_COMPLETIONS_DIR}
        RENAME flashtx-sim)

# The Debian package, with its copyright file (machine-readable, naming the licence) and its
# changelog (doc/package/). The changelog's latest entry must name the version being packaged.
set(FLASHTX_MAINTAINER "flashtx developers <flashtx@flashtx.localhost>")
set(FLASHTX_DEBIAN_RELEASE 1)
set(FLASHTX_DEBIAN_VERSION ${PROJECT_VERSION}-${FLASHTX_DEBIAN_RELEASE})
set(changelog ${CMAKE_SOURCE_DIR}/doc/package/changelog.Debian)
file(STRINGS ${changelog} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^flashtx \\(([^)]*)\\) " OR
   NOT CMAKE_MATCH_1 STREQUAL FLASHTX_DEBIAN_VERSION)
  message(FATAL_ERROR "doc/package/changelog.Debian: the latest entry must be for version "
                      "${FLASHTX_DEBIAN_VERSION}, the version of the package")
endif()
set(changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND gzip -9n < ${changelog} > ${changelog_gz}
  DEPENDS ${changelog}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(flashtx_package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} doc/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES doc/package/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME flashtx)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flashtx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "flashtx developers")
# flashtx is under the Apache License 2.0; the Debian package says so in its copyright file.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT ${FLASHTX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "send Motorola S-record flash images to a target device over a serial port")
# The extended description as dpkg shows it: lines of at most 79 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "flashtx is a full-screen text-mode tool that sends a flash image, a Motorola\n\
S-record text file, to a target device over a serial port (a PC serial port, a\n\
USB serial adapter or a pseudo-terminal), one record line at a time, and checks\n\
the device's reply to every line. It wakes the device with a reset command,\n\
keeps the line and device settings in a setup file beside the image, and has a\n\
full-screen editor for them. flashtx-sim, a simulated target device on a\n\
pseudo-terminal, lets the whole path be tried without hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${FLASHTX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${FLASHTX_DEBIAN_RELEASE})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)
