# Libraries for a cross build (Windows with mingw-w64) taken from this machine's Debian packages.
#
# The packages' own CMake configurations point at /usr/include, which must not reach the cross
# compiler (it would find the host's C library headers before its own). So the header-only
# libraries are copied into the build folder and described by small package configurations of
# our own; find_package() in the project finds those.
set(XBPI_CROSS_ROOT ${CMAKE_BINARY_DIR}/cross)

function(xbpi_cross_header_package package target header_dir version)
  if(NOT EXISTS /usr/include/${header_dir})
    return()
  endif()
  file(COPY /usr/include/${header_dir} DESTINATION ${XBPI_CROSS_ROOT}/include)
  set(config_dir ${XBPI_CROSS_ROOT}/cmake/${package})
  file(WRITE ${config_dir}/${package}Config.cmake
    "if(NOT TARGET ${target})\n"
    "  add_library(${target} INTERFACE IMPORTED)\n"
    "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${XBPI_CROSS_ROOT}/include)\n"
    "endif()\n")
  file(WRITE ${config_dir}/${package}ConfigVersion.cmake
    "set(PACKAGE_VERSION ${version})\n"
    "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  set(${package}_DIR ${config_dir} CACHE PATH "cross build: ${package} from the build folder" FORCE)
endfunction()

xbpi_cross_header_package(nlohmann_json nlohmann_json::nlohmann_json nlohmann 3.11)
xbpi_cross_header_package(CLI11 CLI11::CLI11 CLI 2.3)

# GoogleTest from Debian's sources (package googletest / libgtest-dev): GTest::gtest,
# GTest::gtest_main, GTest::gmock as find_package(GTest) would give them.
macro(xbpi_cross_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()
