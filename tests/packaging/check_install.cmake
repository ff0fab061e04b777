# Installs the build tree into PREFIX and checks what a user of the installed tree gets.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(expected
  ${BINDIR}/scalectl ${BINDIR}/xbpisim
  ${DATADIR}/bash-completion/completions/scalectl ${DATADIR}/bash-completion/completions/xbpisim
  ${MANDIR}/man1/scalectl.1 ${MANDIR}/man1/xbpisim.1
  ${DOCDIR}/README.md ${DOCDIR}/scalectl.md ${DOCDIR}/configuration.md ${DOCDIR}/examples/kxhost.ini)
if(WITH_SCALED)
  list(APPEND expected ${BINDIR}/scaled ${MANDIR}/man8/scaled.8 ${DATADIR}/bash-completion/completions/scaled)
endif()
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/${MANDIR}/man1/scalectl.1 page)
if(NOT page MATCHES "weigh" OR NOT page MATCHES "\\.SH OPTIONS" OR NOT page MATCHES "\\.SH EXIT STATUS")
  message(FATAL_ERROR "scalectl.1 does not describe the program")
endif()

# The installed headers point at the installed docs, never at the source tree's files.
file(GLOB headers ${PREFIX}/include/kxhost/*.h)
foreach(h ${headers})
  file(STRINGS ${h} lines REGEX "(docs|host|src|tools)/[A-Za-z0-9_]+\\.(md|cpp|h)")
  if(lines)
    message(FATAL_ERROR "${h} names a file of the source tree: ${lines}")
  endif()
endforeach()
if(NOT headers)
  message(FATAL_ERROR "no headers installed in include/kxhost")
endif()

set(scalectl ${PREFIX}/${BINDIR}/scalectl)
execute_process(COMMAND ${scalectl} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
# The tree installed here, not the prefix given at configuration.
string(FIND "${help}" "${PREFIX}/${DOCDIR}/scalectl.md" at)
if(NOT rc EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "scalectl --help does not name ${PREFIX}/${DOCDIR}/scalectl.md:\n${help}")
endif()
execute_process(COMMAND ${scalectl} --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^scalectl [0-9]+\\.[0-9]+")
  message(FATAL_ERROR "scalectl --version: ${version}")
endif()

execute_process(COMMAND ${PREFIX}/${BINDIR}/xbpisim --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^xbpisim [0-9]+\\.[0-9]+")
  message(FATAL_ERROR "installed xbpisim --version: ${rc} ${version}")
endif()

# The installed program on the example configuration: a weight, and not one complaint about it.
execute_process(COMMAND ${scalectl} --config ${PREFIX}/${DOCDIR}/examples/kxhost.ini --log-levels 0
                        --sleep-scale 0.2 --sim "pace off" --sim "load 1 kg" weigh
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "1.000 kg stable\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed scalectl on the example configuration: exit ${rc}\n${out}\n${err}")
endif()

# Completion of a command and of an option.
find_program(BASH bash)
if(BASH)
  set(script "source '${PREFIX}/${DATADIR}/bash-completion/completions/scalectl'; \
COMP_WORDS=(scalectl we); COMP_CWORD=1; _scalectl; echo \"\${COMPREPLY[*]}\"; \
COMP_WORDS=(scalectl weigh --st); COMP_CWORD=2; _scalectl; echo \"\${COMPREPLY[*]}\"")
  execute_process(COMMAND ${BASH} -c "${script}" OUTPUT_VARIABLE completed RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT completed STREQUAL "weigh\n--stable\n")
    message(FATAL_ERROR "bash completion gave: '${completed}'")
  endif()
endif()
# scaled-opcua, where node was there to build it: the installed launcher runs the installed sources.
if(EXISTS ${PREFIX}/${BINDIR}/scaled-opcua)
  execute_process(COMMAND ${PREFIX}/${BINDIR}/scaled-opcua --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT version MATCHES "^scaled-opcua [0-9]+\\.[0-9]+")
    message(FATAL_ERROR "installed scaled-opcua --version: ${rc} ${version}")
  endif()
  if(NOT EXISTS ${PREFIX}/lib/systemd/system/scaled-opcua.service)
    message(FATAL_ERROR "not installed: lib/systemd/system/scaled-opcua.service")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
