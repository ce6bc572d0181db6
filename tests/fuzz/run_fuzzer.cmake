# Runs a libFuzzer target from its committed corpus, new inputs going to a
# scratch folder so that the corpus stays as committed. On a failure, the
# input it kept is printed in hex too, for a crash whose report has none.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(COMMAND ${FUZZER} ${OPTIONS} -artifact_prefix=${WORK}/
                        ${WORK}/corpus ${CORPUS}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(GLOB kept ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-*
                 ${WORK}/oom-*)
  foreach(input IN LISTS kept)
    file(READ ${input} hex HEX)
    string(REGEX REPLACE "(..)" "\\1 " hex "${hex}")
    message("${input}:\n${hex}")
  endforeach()
  message(FATAL_ERROR "${FUZZER} failed: ${status}")
endif()
