# Installation and packages: a .deb for Debian, an .rpm for the systems that
# install with rpm (CTRLFILTER_RPM), a tarball of the static program for any
# other Linux, a .zip for the Windows program.
include(GNUInstallDirs)

if(NOT WIN32)
  # The page as installed, and as the tests read it: its source with this
  # version and date on the .TH line.
  set(CTRLFILTER_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/ctrlfilter.1)
  add_custom_command(OUTPUT ${CTRLFILTER_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/filter/ctrlfilter.1 -DOUTPUT=${CTRLFILTER_MAN_PAGE}
      -DVERSION=${PROJECT_VERSION} -DSOURCE_DATE_EPOCH=${CTRLFILTER_SOURCE_DATE_EPOCH}
      -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/filter/ctrlfilter.1 ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      ${CTRLFILTER_SOURCE_DATE_STAMP} VERBATIM)
endif()

if(WIN32)
  # The 32-bit program's .zip beside the 64-bit one, each named for its own.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CTRLFILTER_WINDOWS_FLAVOUR win32)
    set(CTRLFILTER_WINDOWS_BITS 32-bit)
  else()
    set(CTRLFILTER_WINDOWS_FLAVOUR win64)
    set(CTRLFILTER_WINDOWS_BITS 64-bit)
  endif()
  # A Windows user unpacks the .zip into one folder holding the program and
  # two texts that Notepad shows with their line ends.
  set(readme ${CMAKE_CURRENT_BINARY_DIR}/README.txt)
  set(licence ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt)
  configure_file(cmake/README-windows.txt ${readme} @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${licence} @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS ctrlfilter RUNTIME DESTINATION .)
  install(FILES ${readme} ${licence} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${CTRLFILTER_WINDOWS_FLAVOUR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CTRLFILTER_STATIC)
  # One folder, as the release pages of command-line tools lay it out: the
  # program, its page, the README and the licence, for any Linux on the
  # target's processor, whatever its C library.
  # The processor's name from the table of targets, which users know it by.
  if(CTRLFILTER_TARGET_processor)
    set(tarball_arch ${CTRLFILTER_TARGET_processor})
  else()
    set(tarball_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  install(TARGETS ctrlfilter RUNTIME DESTINATION .)
  add_custom_target(man_page ALL DEPENDS ${CTRLFILTER_MAN_PAGE})
  install(FILES ${CTRLFILTER_MAN_PAGE} README.md LICENSE DESTINATION .)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-linux-${tarball_arch}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS ctrlfilter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The changelog's top entry names the version the package is: a new
  # version in project() needs its entry there.
  file(STRINGS cmake/changelog top_entry LIMIT_COUNT 1)
  string(REPLACE "\\;" ";" top_entry "${top_entry}")
  if(NOT top_entry MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/changelog begins with \"${top_entry}\", not an entry for "
      "${PROJECT_NAME} ${PROJECT_VERSION}: add one")
  endif()

  # Debian wants manual pages and the changelog compressed, reproducibly (-n).
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/ctrlfilter.1.gz)
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${CTRLFILTER_MAN_PAGE} ${man_page}
    DEPENDS ${CTRLFILTER_MAN_PAGE} VERBATIM)
  add_custom_command(OUTPUT ${changelog}
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/cmake/changelog ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/changelog VERBATIM)
  add_custom_target(compressed_docs ALL DEPENDS ${man_page} ${changelog})

  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
  if(NOT CTRLFILTER_RPM)
    install(FILES ${changelog} DESTINATION ${doc_dir})
    install(FILES cmake/copyright DESTINATION ${doc_dir})
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ctrlfilter developers <ctrlfilter@users.noreply.invalid>")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING)
    # CPack would ask the host's dpkg, and name and mark the package for the
    # machine that built it: the table of targets names the target's own.
    if(CTRLFILTER_TARGET_debian AND NOT CTRLFILTER_TARGET_debian STREQUAL "-")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CTRLFILTER_TARGET_debian})
    else()
      # Only making the .deb fails: the tests and the tarball need no port.
      file(APPEND ${CPACK_PROJECT_CONFIG_FILE}
        "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
        "  message(FATAL_ERROR \"cmake/targets names no Debian architecture for ${CTRLFILTER_TRIPLET}\")\n"
        "endif()\n")
    endif()
    # dpkg-shlibdeps looks for the program's libraries in the host's folders
    # only. The target's C library, as multiarch installs it (libc6:ARCH),
    # gives the Depends a native build would: libc6 at the lowest version
    # whose symbols the program uses. Where it cannot be installed, the
    # cross compiler's copy serves, whose package names the target's libc6
    # at its own version.
    # A 64-bit target whose loader lives in lib64 has it there.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib
      /usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The summary from project() is the first line; this is the rest, the same
  # in the .deb and the .rpm.
  set(description
    "ctrlfilter copies standard input to standard output, replacing every control\n"
    "byte with a space and a beep on the terminal, and starting a new line for each\n"
    "carriage return or line feed. Bytes 32 to 255 pass unchanged. It stops at the\n"
    "first byte 26, and reports a failed read or write with exit status 1.")
  string(REPLACE ";" "" description "${description}")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${description}")
  if(CTRLFILTER_RPM)
    include(cmake/RpmPackage.cmake)
  endif()
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The ctrlfilter developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageFinish.cmake)
include(CPack)
# A source package would take in whatever lies in the source folder, build
# trees included; a source release is what git tracks, as git archive gives it.
file(REMOVE ${CPACK_SOURCE_OUTPUT_CONFIG_FILE})
# That tarball, made by the source preset, apart from every build.
find_package(Git QUIET)
add_custom_target(source_release
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${PROJECT_BINARY_DIR}
    -DNAME=${PROJECT_NAME}-${PROJECT_VERSION} -DGIT=${GIT_EXECUTABLE}
    -P ${PROJECT_SOURCE_DIR}/cmake/SourceRelease.cmake
  VERBATIM)
