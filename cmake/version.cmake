# The version line carries the source revision and the build date, taken at build time (not at
# configure time), so every rebuild stamps what it was built from.
set(SKARVEL_VERSION_HPP ${CMAKE_CURRENT_BINARY_DIR}/generated/skarvel_version.hpp)
add_custom_target(skarvel_version_stamp
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
    -DOUTPUT=${SKARVEL_VERSION_HPP}
    -DVERSION=${PROJECT_VERSION}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/stamp_version.cmake
  BYPRODUCTS ${SKARVEL_VERSION_HPP}
  COMMENT "Stamping version")
add_library(skarvel_version INTERFACE)
add_dependencies(skarvel_version skarvel_version_stamp)
target_include_directories(skarvel_version INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/generated)
