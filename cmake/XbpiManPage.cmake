# Man pages made from a program's own --help and --version by help2man, at build time, so that
# the page never drifts from the options the program really takes. Without help2man the pages
# are skipped with a warning (scripts/install-deps.sh installs it).
find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(WARNING "help2man not found: the man pages are not built")
endif()

# xbpi_add_man_page(TARGET "one-line description"): builds TARGET.1 beside the program and
# installs it into man1.
function(xbpi_add_man_page target description)
  if(NOT HELP2MAN_EXECUTABLE)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    # No leak reports or sanitizer options in the page when the tree is built with sanitizers.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      ${HELP2MAN_EXECUTABLE} --no-info --no-discard-stderr --section=1 --name=${description}
      --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target}
    COMMENT "help2man ${target}.1"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
