# Installs the build tree to an odd prefix, and into a staging folder for /opt/scales, and checks
# that what was installed follows where it went without an environment variable: the unit names
# the installed program and configuration, scaled --help names the installed docs, the installed
# scalectl finds the German catalog relative to its library. MODE=security scores the installed
# unit's hardening instead (skipped where systemd-analyze cannot score a unit file offline).
set(prefix ${WORK}/odd-prefix/opt/scales)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix ${prefix} failed: ${rc}")
endif()
set(unit ${prefix}/lib/systemd/system/scaled.service)

if(MODE STREQUAL "security")
  find_program(ANALYZE systemd-analyze)
  if(ANALYZE)
    execute_process(COMMAND ${ANALYZE} security --help OUTPUT_VARIABLE usage ERROR_QUIET)
  endif()
  if(NOT ANALYZE OR NOT usage MATCHES "--offline")
    message("skipped: systemd-analyze lacks --offline, the unit file cannot be scored here")
    file(REMOVE_RECURSE ${WORK})
    return()
  endif()
  execute_process(COMMAND ${ANALYZE} security --offline=yes --no-pager ${unit} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT out MATCHES "Overall exposure level for scaled.service: ([0-9]+\\.[0-9]+)")
    message(FATAL_ERROR "systemd-analyze security gave no score (${rc}):\n${out}\n${err}")
  endif()
  set(score ${CMAKE_MATCH_1})
  if(score GREATER 3.0)
    message(FATAL_ERROR "the unit's exposure is ${score}, more than 3.0:\n${out}")
  endif()
  message("exposure ${score}")
  execute_process(COMMAND ${ANALYZE} verify ${unit} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "systemd-analyze verify refuses the unit installed to ${prefix}:\n${out}${err}")
  endif()
  file(REMOVE_RECURSE ${WORK})
  return()
endif()

file(READ ${unit} text)
string(FIND "${text}" "ExecStart=${prefix}/${BINDIR}/scaled --config ${prefix}/${SYSCONFDIR}/scaled/scaled.ini" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the unit does not name the paths under ${prefix}:\n${text}")
endif()
foreach(setting Type=notify ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes
                "CapabilityBoundingSet=\n" SystemCallFilter=@system-service "DeviceAllow=char-ttyUSB rw" ReadWritePaths=)
  string(FIND "${text}" "${setting}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the unit lacks ${setting}")
  endif()
endforeach()

execute_process(COMMAND env -u KX_CATALOG_PATH ${prefix}/${BINDIR}/scaled --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
string(FIND "${help}" "${prefix}/${DOCDIR}/gateway.md" at)
if(NOT rc EQUAL 0 OR at EQUAL -1 OR NOT EXISTS ${prefix}/${DOCDIR}/gateway.md)
  message(FATAL_ERROR "scaled --help does not name ${prefix}/${DOCDIR}/gateway.md:\n${help}")
endif()

# The German catalog, found beside the installed library.
execute_process(COMMAND env -u KX_CATALOG_PATH -u LC_ALL -u LC_MESSAGES LANG=de_DE.UTF-8 ${prefix}/${BINDIR}/scalectl
                        --sim "pace off" calibrate --mode 2 --weight 5 kg
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(FIND "${out}" "Bitte externes Kalibriergewicht 5 kg auflegen" at)
if(NOT rc EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "no German prompt from the catalog under ${prefix}: ${rc}\n${out}${err}")
endif()

# Staged for /opt/scales: the paths inside are the final ones, and the staged tree runs as it is.
set(stage ${WORK}/stage)
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/scales
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the staged install failed: ${rc}")
endif()
file(READ ${stage}/opt/scales/lib/systemd/system/scaled.service text)
string(FIND "${text}" "ExecStart=/opt/scales/${BINDIR}/scaled --config /opt/scales/${SYSCONFDIR}/scaled/scaled.ini" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the staged unit does not name /opt/scales:\n${text}")
endif()
execute_process(COMMAND ${stage}/opt/scales/${BINDIR}/scaled --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
string(FIND "${help}" "${stage}/opt/scales/${DOCDIR}/gateway.md" at)
if(NOT rc EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "the staged scaled --help: ${rc}\n${help}")
endif()
file(REMOVE_RECURSE ${WORK})
