# The source release, run by the source_release target (cmake -P):
# ctrlfilter-VERSION.tar.gz of what git tracks at HEAD, as git archive gives
# it, in one folder ctrlfilter-VERSION/, and its digest in SHA256SUMS beside
# it, as for the other artefacts.
#   -DSOURCE=DIR -DOUTPUT_DIR=DIR -DNAME=ctrlfilter-VERSION -DGIT=PATH
#
# Every entry of git archive's tar of a commit carries the commit's time and
# root as its owner, so that the same commit gives the same bytes from any
# clone. What would change them is fixed here: the owner's choice of
# permission bits (tar.umask) and of line ends (core.autocrlf, core.eol),
# and gzip's name and time of the input (-n).
if(NOT GIT OR NOT EXISTS ${SOURCE}/.git)
  message(FATAL_ERROR "the source release is made from a git clone, with git: "
    "${SOURCE} is none, or git was not found")
endif()
execute_process(COMMAND ${GIT} status --porcelain --untracked-files=no
  WORKING_DIRECTORY ${SOURCE} OUTPUT_VARIABLE changed RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "git status failed in ${SOURCE}")
endif()
if(NOT changed STREQUAL "")
  # Not an error: the release is of the last commit, and says so.
  message(WARNING "the source release is of the last commit; these changes are not in it:\n${changed}")
endif()

set(tarball ${OUTPUT_DIR}/${NAME}.tar.gz)
file(REMOVE ${tarball} ${OUTPUT_DIR}/SHA256SUMS)
execute_process(
  COMMAND ${GIT} -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf
    archive --format=tar --prefix=${NAME}/ HEAD
  COMMAND gzip -9n
  WORKING_DIRECTORY ${SOURCE}
  OUTPUT_FILE ${tarball}.part
  RESULTS_VARIABLE results)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    file(REMOVE ${tarball}.part)
    message(FATAL_ERROR "git archive | gzip failed in ${SOURCE}: ${results}")
  endif()
endforeach()
file(RENAME ${tarball}.part ${tarball})

file(SHA256 ${tarball} digest)
file(WRITE ${OUTPUT_DIR}/SHA256SUMS "${digest}  ${NAME}.tar.gz\n")
message(STATUS "source release: ${tarball}")
