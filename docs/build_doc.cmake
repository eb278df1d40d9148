# Writes OUTPUT, gzip-compressed without a name or a time stamp (as Debian wants its manual
# pages and changelogs), from INPUT, run through SCDOC first when that is given.
#   cmake -DINPUT=... -DOUTPUT=... -DGZIP=... [-DSCDOC=...] -P build_doc.cmake
set(plain ${OUTPUT}.tmp)
if(SCDOC)
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${plain}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${plain})
    message(FATAL_ERROR "scdoc failed on ${INPUT}")
  endif()
else()
  configure_file(${INPUT} ${plain} COPYONLY)
endif()
execute_process(COMMAND ${GZIP} -9 -n -c ${plain} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
file(REMOVE ${plain})
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip failed on ${INPUT}")
endif()
