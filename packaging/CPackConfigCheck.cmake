# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the Debian package ships a
# Release build only. scripts/package.sh configures its own build directory
# so; a `package` target in a debug or sanitizer build directory stops here.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_SEALKEEP_BUILD_TYPE STREQUAL "Release")
  message(FATAL_ERROR
    "sealkeep: the Debian package is built from a Release build, this build directory is "
    "'${CPACK_SEALKEEP_BUILD_TYPE}': use scripts/package.sh, or configure with -DCMAKE_BUILD_TYPE=Release")
endif()
