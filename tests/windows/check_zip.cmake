# Builds the .zip as a user gets it, unpacks it into a scratch folder and runs
# the program from there on a small input: cmake -DCPACK=... -DCONFIG=...
# -DSCRATCH=... -DPACKAGE=... -DWINE=... -P
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/unpacked)
execute_process(COMMAND ${CPACK} -G ZIP --config ${CONFIG} -B ${SCRATCH}
  RESULT_VARIABLE failed OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(failed OR NOT EXISTS ${SCRATCH}/${PACKAGE}.zip)
  message(FATAL_ERROR "cpack made no ${PACKAGE}.zip:\n${log}")
endif()
file(ARCHIVE_EXTRACT INPUT ${SCRATCH}/${PACKAGE}.zip DESTINATION ${SCRATCH}/unpacked)

file(GLOB_RECURSE unpacked RELATIVE ${SCRATCH}/unpacked ${SCRATCH}/unpacked/*)
list(SORT unpacked)
set(expected ${PACKAGE}/LICENSE.txt ${PACKAGE}/README.txt ${PACKAGE}/ctrlfilter.exe)
if(NOT unpacked STREQUAL expected)
  message(FATAL_ERROR "the .zip holds ${unpacked}, not ${expected}")
endif()

# Notepad of older Windows shows a text with bare LF ends as one long line.
foreach(text README.txt LICENSE.txt)
  file(READ ${SCRATCH}/unpacked/${PACKAGE}/${text} content HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${content}")
  string(REPLACE "0d 0a " "" others "${bytes}")
  if(others MATCHES "0[ad] " OR NOT bytes MATCHES "0d 0a $")
    message(FATAL_ERROR "${text} has line ends other than CR LF")
  endif()
endforeach()

# Bytes that differ, so that a dropped or moved one shows.
string(ASCII 9 tab)
string(ASCII 13 cr)
string(ASCII 10 lf)
string(ASCII 26 ctrl_z)
file(WRITE ${SCRATCH}/in.txt "a${tab}b${cr}${lf}c${ctrl_z}d")
execute_process(COMMAND ${WINE} ${SCRATCH}/unpacked/${PACKAGE}/ctrlfilter.exe
  INPUT_FILE ${SCRATCH}/in.txt OUTPUT_FILE ${SCRATCH}/out.txt ERROR_VARIABLE error
  RESULT_VARIABLE code TIMEOUT 60)
file(READ ${SCRATCH}/out.txt output HEX)
# a, space, b, CR LF space for the CR, CR LF space for the LF, c
set(wanted "6120620d0a200d0a2063")
if(NOT code EQUAL 0 OR NOT output STREQUAL wanted OR NOT error STREQUAL "")
  message(FATAL_ERROR "the unpacked program gave code ${code}, output ${output} (wanted ${wanted}), error output:\n${error}")
endif()
