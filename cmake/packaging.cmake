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
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# bash-completion loads a command's completion from a file named after the command.
set(FLASHTX_COMPLETIONS_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES contrib/flashtx.bash-completion DESTINATION ${FLASHTX_COMPLETIONS_DIR}
        RENAME flashtx)
install(FILES contrib/flashtx.bash-completion DESTINATION ${FLASHTX_COMPLETIONS_DIR}
        RENAME flashtx-sim)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flashtx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "flashtx developers")
set(CPACK_PACKAGE_CONTACT "flashtx developers <flashtx@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "send Motorola S-record flash images to a target device over a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "flashtx is a full-screen text-mode tool that sends a flash image, a Motorola S-record\n\
text file, to a target device over a serial port (a PC serial port, a USB serial adapter\n\
or a pseudo-terminal), one record line at a time, and checks the device's reply to every\n\
line. It wakes the device with a reset command, keeps the line and device settings in a\n\
setup file beside the image, and has a full-screen editor for them. flashtx-sim, a\n\
simulated target device on a pseudo-terminal, lets the whole path be tried without\n\
hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "flashtx developers <flashtx@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)
