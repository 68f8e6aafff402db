# Fails unless the program runs the SSE2 body of the block filter, whose
# compares and gathered lane bits a build without SSE2 has none of (the
# 32-bit compiler's default CPU has no SSE2):
# cmake -DOBJDUMP=... -DPROGRAM=... -P
execute_process(COMMAND ${OBJDUMP} -d ${PROGRAM} OUTPUT_VARIABLE code RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -d ${PROGRAM} failed")
endif()
foreach(instruction pcmpeqb pmovmskb)
  if(NOT code MATCHES "\t${instruction} ")
    message(SEND_ERROR "${PROGRAM} has no ${instruction}: it was built without SSE2")
  endif()
endforeach()
