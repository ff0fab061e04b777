# cmake -DPROGRAM=... -DARG=... -DOUT=... -P run_to_file.cmake: the program's output into OUT;
# a failure (an option without its description) stops the build with the program's message. No
# leak reports when the tree is built with sanitizers.
set(ENV{ASAN_OPTIONS} detect_leaks=0)
execute_process(COMMAND ${PROGRAM} ${ARG} OUTPUT_FILE ${OUT}.new ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "${PROGRAM} ${ARG} failed (${rc}): ${err}")
endif()
file(RENAME ${OUT}.new ${OUT})
