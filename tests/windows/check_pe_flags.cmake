# Fails unless the program's PE header asks for a random load address (also
# above 4 GiB) and for data that cannot run: cmake -DOBJDUMP=... -DPROGRAM=... -P
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE header RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCH "DllCharacteristics[^\n]*\n(([ \t]+[A-Z_]+\n)*)" flags "${header}")
set(flags "${CMAKE_MATCH_1}")
foreach(flag DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA)
  if(NOT flags MATCHES "[ \t]${flag}\n")
    message(SEND_ERROR "DllCharacteristics lacks ${flag}:\n${flags}")
  endif()
endforeach()
