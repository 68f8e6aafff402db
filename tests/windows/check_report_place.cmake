# Runs the program under Wine on a folder as its input, which it cannot read,
# and fails unless the report's place is an offset into the program's image,
# in the eight digits of the report, and the point where a call to
# RaiseIoError returns: cmake -DOBJDUMP=... -DPROGRAM=... -DSCRATCH=... -DWINE=...
# -DCALLS=tests/call_instructions.h -P
#
# A 32-bit image loads below 4 GiB, so an absolute address would fill the
# eight digits as well as an offset does; only its size gives it away.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/folder)
execute_process(COMMAND ${WINE} ${PROGRAM} INPUT_FILE ${SCRATCH}/folder
  OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE code TIMEOUT 60)
if(NOT code EQUAL 1 OR NOT output MATCHES "^Exception EInOutError in module ctrlfilter\\.exe at ([0-9A-F]+)\\.\n")
  message(FATAL_ERROR "a folder as input gave code ${code} and the output:\n${output}\nerror output:\n${error}")
endif()
set(place ${CMAKE_MATCH_1})
string(LENGTH "${place}" digits)
if(NOT digits EQUAL 8)
  message(FATAL_ERROR "the place ${place} has ${digits} digits, not 8")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE header RESULT_VARIABLE failed)
string(REGEX MATCH "\nImageBase[ \t]+([0-9a-fA-F]+)\n" ignored "${header}")
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\nSizeOfImage[ \t]+([0-9a-fA-F]+)\n" ignored "${header}")
set(size ${CMAKE_MATCH_1})
if(failed OR base STREQUAL "" OR size STREQUAL "")
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} gave no image base and size:\n${header}")
endif()
math(EXPR room "0x${size} - 0x${place}")
if(room LESS_EQUAL 0)
  message(FATAL_ERROR "the place ${place} lies beyond the image, of 0x${size} bytes (an address, not an offset?)")
endif()

# Both Windows programs call as the x86 row of the table of call
# instructions says: the bytes from a call to its return point, and the
# names objdump gives the call. The instruction that ends at the place must
# be one, to the function that raises.
file(STRINGS ${CALLS} row REGEX "^ *{\"x86\",")
if(NOT row MATCHES "^ *{\"x86\", *([0-9]+), *\"([a-z ]+)\"")
  message(FATAL_ERROR "${CALLS} has no row of the x86 family's calls")
endif()
set(return_offset ${CMAKE_MATCH_1})
string(REPLACE " " "|" mnemonics "${CMAKE_MATCH_2}")
math(EXPR return_point "0x${base} + 0x${place}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR call_site "${return_point} - ${return_offset}" OUTPUT_FORMAT HEXADECIMAL)
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn --start-address=${call_site}
  --stop-address=${return_point} ${PROGRAM} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
string(REGEX MATCHALL "\n +[0-9a-f]+:[^\n]*" instructions "${listing}")
list(LENGTH instructions count)
if(failed OR NOT count EQUAL 1 OR NOT instructions MATCHES "^\n +[0-9a-f]+:[ \t]+(${mnemonics}) +[0-9a-f]+ <_*Z12RaiseIoErrorv>$")
  message(FATAL_ERROR "the place ${place} does not follow a call to RaiseIoError:\n${listing}")
endif()
