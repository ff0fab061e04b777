# Man pages and bash completion made at build time by the programs themselves, from their own
# option definitions (`PROGRAM --man-page`, `PROGRAM --bash-completion`; tools/cli_docs), so that
# neither can drift from the options the program really takes. A cross build cannot run its
# programs and makes neither.

# xbpi_add_man_page(TARGET SECTION): builds TARGET.SECTION and the completion script beside the
# program and installs them into manSECTION and bash-completion/completions.
function(xbpi_add_man_page target section)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.${section})
  set(completion ${CMAKE_BINARY_DIR}/completion/${target})
  add_custom_command(OUTPUT ${page} ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man ${CMAKE_BINARY_DIR}/completion
    COMMAND ${CMAKE_COMMAND} -DRUN=${target} -DOUT=${page} -DARG=--man-page
            -DPROGRAM=$<TARGET_FILE:${target}> -P ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
    COMMAND ${CMAKE_COMMAND} -DRUN=${target} -DOUT=${completion} -DARG=--bash-completion
            -DPROGRAM=$<TARGET_FILE:${target}> -P ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/run_to_file.cmake
    COMMENT "${target}: man page and bash completion from its option definitions"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page} ${completion})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endfunction()
