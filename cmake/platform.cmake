# Platform code is split by file: name_posix.cpp beside name_win32.cpp, one of them built.
#     xbpi_platform_sources(SOURCES)   drops the other platform's files from the list SOURCES
function(xbpi_platform_sources list_var)
  set(sources ${${list_var}})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${list_var} ${sources} PARENT_SCOPE)
endfunction()
