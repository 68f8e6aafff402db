# Fails unless the program's version resource, which its Properties show,
# names the project's version and describes it, and unless the program is
# free of compiler version strings:
# cmake -DWINDRES=... -DPROGRAM=... -DVERSION=... -P
execute_process(COMMAND ${WINDRES} -i ${PROGRAM} -O rc OUTPUT_VARIABLE resources RESULT_VARIABLE failed
  ERROR_VARIABLE error)
if(failed)
  message(FATAL_ERROR "${WINDRES} -i ${PROGRAM} failed: ${error}")
endif()
string(REPLACE "." ", " numbers "${VERSION}")
foreach(wanted "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
    "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"FileDescription\", \"Console filter")
  string(FIND "${resources}" "${wanted}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the version resource lacks ${wanted}:\n${resources}")
  endif()
endforeach()

file(STRINGS ${PROGRAM} idents REGEX "GCC: ")
if(idents)
  list(LENGTH idents count)
  message(SEND_ERROR "${PROGRAM} carries ${count} compiler version strings: ${idents}")
endif()
