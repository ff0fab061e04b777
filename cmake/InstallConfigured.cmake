# A file filled in when installing, with the paths of the tree as it is installed: the prefix given
# to `cmake --install --prefix` (or at configuration) decides then, so that a tree installed to
# /opt/scales names /opt/scales/bin/... A staging DESTDIR is no part of the paths.
#
#   install_configured(TEMPLATE file DESTINATION dir [PROGRAM] [VARIABLES NAME VALUE ...])
#
# The template sees @CMAKE_INSTALL_FULL_BINDIR@, @CMAKE_INSTALL_FULL_SYSCONFDIR@ and
# @CMAKE_INSTALL_FULL_DATADIR@ of the installed tree, and the VARIABLES given; a VALUE written as
# "\${CMAKE_INSTALL_FULL_DATADIR}/x" is taken at install time too. DESTINATION is relative to the
# prefix; PROGRAM installs the file executable.
function(install_configured)
  cmake_parse_arguments(arg "PROGRAM" "TEMPLATE;DESTINATION" "VARIABLES" ${ARGN})
  get_filename_component(name ${arg_TEMPLATE} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(code "set(PREFIX_ \"\${CMAKE_INSTALL_PREFIX}\")\n")
  foreach(dir BINDIR SYSCONFDIR DATADIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      string(APPEND code "set(CMAKE_INSTALL_FULL_${dir} \"${CMAKE_INSTALL_${dir}}\")\n")
    else()
      string(APPEND code "set(CMAKE_INSTALL_FULL_${dir} \"\${PREFIX_}/${CMAKE_INSTALL_${dir}}\")\n")
    endif()
  endforeach()
  set(vars ${arg_VARIABLES})
  list(LENGTH vars left)
  while(left GREATER 1)
    list(POP_FRONT vars var value)
    string(APPEND code "set(${var} \"${value}\")\n")
    list(LENGTH vars left)
  endwhile()
  set(permissions "")
  if(arg_PROGRAM)
    set(permissions "FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE")
  endif()
  # One file per prefix: installs to two prefixes at once must not fill in each other's.
  string(APPEND code "
string(MD5 KEY_ \"\${PREFIX_}\")
set(FILLED_ \"${CMAKE_CURRENT_BINARY_DIR}/installed/\${KEY_}/${name}\")
configure_file(\"${arg_TEMPLATE}\" \"\${FILLED_}\" @ONLY)
file(INSTALL \"\${FILLED_}\" DESTINATION \"\${PREFIX_}/${arg_DESTINATION}\" ${permissions})
")
  install(CODE "${code}")
endfunction()
