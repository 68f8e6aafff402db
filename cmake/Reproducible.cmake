# The same commit makes the same artefacts, byte for byte, from any folder, at
# any time and as any user.

# The date every artefact carries: the caller's SOURCE_DATE_EPOCH, else the
# last commit's time, else (a tree without .git, as git archive gives) the
# date of the changelog's top entry, as Debian's own tools take it.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CTRLFILTER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE CTRLFILTER_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A new commit or checkout moves HEAD's log: configure again for its date.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
  endif()
  if(NOT CTRLFILTER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/changelog trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^.*>  " "" changelog_date "${trailer}")
    execute_process(COMMAND date -u -d "${changelog_date}" +%s
      OUTPUT_VARIABLE CTRLFILTER_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
if(NOT CTRLFILTER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no date for the artefacts: set SOURCE_DATE_EPOCH")
endif()

# Rewritten only when the date changes, so that what carries the date, and
# only that, is made again.
set(CTRLFILTER_SOURCE_DATE_STAMP ${PROJECT_BINARY_DIR}/source-date-epoch)
file(CONFIGURE OUTPUT ${CTRLFILTER_SOURCE_DATE_STAMP} CONTENT "${CTRLFILTER_SOURCE_DATE_EPOCH}\n")

# cpack runs apart from this configure and reads the date from its own
# environment; it reads this file first.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
  "  set(ENV{SOURCE_DATE_EPOCH} ${CTRLFILTER_SOURCE_DATE_EPOCH})\n"
  "endif()\n")

# The build folder stays out of debug information and of the symbol names made
# from file names, and so out of the build-id. The build folder is mapped
# after the source folder that usually holds it, so that it is tried first.
# GCC's link compiles too, across files (-flto), in the build folder: it is
# given the same maps.
set(folder_maps -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
if(NOT PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)
  list(APPEND folder_maps -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${folder_maps}>")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options("$<$<LINK_LANGUAGE:CXX>:${folder_maps}>")
endif()
# __DATE__ and __TIME__ would bring the build's own time in.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wdate-time>)
