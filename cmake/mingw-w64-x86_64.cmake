# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64).
# The posix thread model: std::thread and std::mutex need it (the win32 model has neither).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(XBPI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${XBPI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XBPI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${XBPI_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${XBPI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and test discovery run the programs under wine, in a wine prefix inside the build folder.
find_program(XBPI_WINE wine)
if(XBPI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
endif()
