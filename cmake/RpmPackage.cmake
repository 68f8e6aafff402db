# The .rpm, included by Packaging.cmake once the program and its manual page
# are installed and the .deb's fields set: the files where the RPM
# distributions keep them, and a header that comes out the same from every
# build of the same commit.
install(FILES README.md cmake/changelog DESTINATION ${doc_dir})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RPM_USER_FILELIST
  "%doc ${CPACK_PACKAGING_INSTALL_PREFIX}/${doc_dir}/README.md"
  "%doc ${CPACK_PACKAGING_INSTALL_PREFIX}/${doc_dir}/changelog"
  "%license ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME}/LICENSE")
# The system's own package owns the folders a manual page and a licence go
# in; the package owns only its own two.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/licenses)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
# Installed where the RPM distributions put their own packages' files, and
# nowhere else: a man page moved to another prefix is found by no one.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The target's name as rpm knows it, from the table of targets, not the
# host's, which is what CPack would ask uname for.
if(CTRLFILTER_TARGET_rpm AND NOT CTRLFILTER_TARGET_rpm STREQUAL "-")
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CTRLFILTER_TARGET_rpm})
elseif(CTRLFILTER_TARGET_rpm STREQUAL "-")
  message(FATAL_ERROR "cmake/targets names no RPM architecture for ${CTRLFILTER_TARGET_triplet}")
else()
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
endif()
# xz, which every rpm reads, one thread, so that the payload's bytes do not
# depend on how many there were.
set(CPACK_RPM_COMPRESSION_TYPE xz)
# CPack has stripped the program with the target's binutils and the build
# compressed the page; the host's strip cannot read another processor's
# program, so rpmbuild's own pass over the files is left out.
set(CPACK_RPM_SPEC_INSTALL_POST /bin/true)
# The build's host and time in the header are the fixed name and the
# commit's date (SOURCE_DATE_EPOCH, set as for the .deb), and no file is
# newer than that date. The links by build-id that rpm adds for debuggers
# belong to a debuginfo package, which there is none of.
set(CPACK_RPM_SPEC_MORE_DEFINE
  "%define packager ${CPACK_DEBIAN_PACKAGE_MAINTAINER}\n"
  "%define _buildhost reproducible\n"
  "%define use_source_date_epoch_as_buildtime 1\n"
  "%define clamp_mtime_to_source_date_epoch 1\n"
  "%define _build_id_links none")
string(REPLACE ";" "" CPACK_RPM_SPEC_MORE_DEFINE "${CPACK_RPM_SPEC_MORE_DEFINE}")

# %changelog from the Debian changelog, entry by entry, signed as there:
# "* Tue Dec 22 2026 NAME <MAIL> - VERSION-RELEASE" over its items.
file(STRINGS cmake/changelog lines)
set(rpm_changelog "")
set(items "")
foreach(line IN LISTS lines)
  if(line MATCHES "^${PROJECT_NAME} \\(([^)]+)\\) ")
    set(version ${CMAKE_MATCH_1})
  elseif(line MATCHES "^  \\* (.*)")
    string(APPEND items "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^    (.*)")
    string(APPEND items "  ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^ -- (.+>)  ([A-Z][a-z][a-z]), +([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    # rpm's date: the weekday, the month, the day and the year.
    string(APPEND rpm_changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
      "${CMAKE_MATCH_1} - ${version}-${CPACK_RPM_PACKAGE_RELEASE}\n${items}\n")
    set(items "")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "cmake/changelog: no .rpm changelog can be made from \"${line}\"")
  endif()
endforeach()
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog)
file(CONFIGURE OUTPUT ${CPACK_RPM_CHANGELOG_FILE} CONTENT "${rpm_changelog}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/changelog)
