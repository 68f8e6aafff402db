# Fails unless the program's PE header asks for a random load address (also
# above 4 GiB, for a 64-bit program) and for data that cannot run:
# cmake -DOBJDUMP=... -DPROGRAM=... -P
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE header RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCH "DllCharacteristics[^\n]*\n(([ \t]+[A-Z_]+\n)*)" flags "${header}")
set(flags "${CMAKE_MATCH_1}")
set(wanted DYNAMIC_BASE NX_COMPAT)
# A 32-bit program (PE32, magic 010b) has no addresses above 4 GiB to ask for.
if(header MATCHES "\nMagic[ \t]+020b")
  list(APPEND wanted HIGH_ENTROPY_VA)
elseif(NOT header MATCHES "\nMagic[ \t]+010b")
  message(FATAL_ERROR "${PROGRAM} is neither a PE32 nor a PE32+ image:\n${header}")
endif()
foreach(flag ${wanted})
  if(NOT flags MATCHES "[ \t]${flag}\n")
    message(SEND_ERROR "DllCharacteristics lacks ${flag}:\n${flags}")
  endif()
endforeach()
