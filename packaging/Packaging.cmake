# The Debian package of sealkeep, made by CPack (`cpack -G DEB` in a build
# directory, or the `package` target), and what it ships: the program, the
# manual page sealkeep(1), the operators' program sealkeep-keys and its
# manual page, the systemd unit and its timer, the README, and the Debian
# copyright file (the licence, made from LICENSE) and changelog.
#
# Nothing here adds to a normal build but gzip of a few small text files; the
# package itself is built by scripts/package.sh (Release, Debian's hardening
# flags, its own build directory). The version is the project's
# (project(... VERSION) in CMakeLists.txt), the architecture the build
# machine's (dpkg --print-architecture), and the dependencies are computed
# from the binaries by dpkg-shlibdeps, but for librnp0, which a run loads
# only when it escrows an init's keys (src/seal/openpgp.h).

include(GNUInstallDirs)

set(SEALKEEP_PACKAGE_MAINTAINER "sealkeep maintainers <sealkeep@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(_pkg_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})

# Directories the install step creates are 0755 whatever the umask, as a
# Debian package needs them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_pkg_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The manual page and the changelog carry the project's version; Debian wants
# both compressed with gzip -9n (no name, no time stamp: reproducible).
configure_file(${PROJECT_SOURCE_DIR}/doc/sealkeep.1 ${_pkg_out}/sealkeep.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/sealkeep-keys.1 ${_pkg_out}/sealkeep-keys.1 @ONLY)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog @ONLY)
foreach(_doc sealkeep.1 sealkeep-keys.1 changelog)
  add_custom_command(
    OUTPUT ${_pkg_out}/${_doc}.gz
    COMMAND gzip -9nc ${_doc} > ${_doc}.gz
    DEPENDS ${_pkg_out}/${_doc}
    WORKING_DIRECTORY ${_pkg_out}
    VERBATIM)
endforeach()
add_custom_target(sealkeep-docs ALL DEPENDS ${_pkg_out}/sealkeep.1.gz ${_pkg_out}/sealkeep-keys.1.gz
                                            ${_pkg_out}/changelog.gz)

# /usr/share/doc/sealkeep/copyright in Debian's machine-readable form, its
# licence text taken from LICENSE (the one place it is kept).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${_license}")
set(SEALKEEP_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n+" "" _license "${_license}")
string(STRIP "${_license}" _license)
string(REGEX REPLACE "\n\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n" "\n " SEALKEEP_LICENSE_TEXT " ${_license}")
configure_file(${_pkg_src}/copyright.in ${_pkg_out}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

foreach(_program sealkeep sealkeep-keys)
  if(TARGET ${_program})
    # A build id, whatever the toolchain's default (Debian's gcc adds one too).
    target_link_options(${_program} PRIVATE "LINKER:--build-id=sha1")
    install(TARGETS ${_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # As dh_strip does: no .comment section (the compiler's version strings).
    # CPack strips the symbols afterwards (CPACK_STRIP_FILES).
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${_program}>\"
                    COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endforeach()
install(FILES ${_pkg_out}/sealkeep.1.gz ${_pkg_out}/sealkeep-keys.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        PERMISSIONS ${_pkg_file_mode})
# Installed, not enabled: the operator wires the service to the application
# and may enable the timer, which runs it every few minutes (README, Install).
install(FILES ${_pkg_src}/sealkeep.service ${_pkg_src}/sealkeep.timer
        DESTINATION lib/systemd/system PERMISSIONS ${_pkg_file_mode})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_pkg_out}/copyright ${_pkg_out}/changelog.gz
        DESTINATION ${_pkg_docdir} PERMISSIONS ${_pkg_file_mode})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SEALKEEP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${_pkg_src}/description.txt)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded with dlopen, so dpkg-shlibdeps cannot see it; CPack puts the
# computed dependencies after it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "librnp0 (>= 0.16)")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Checked by cpack itself (packaging/CPackConfigCheck.cmake; CPack passes on
# every CPACK_ variable): a package is made from a Release build only.
set(CPACK_SEALKEEP_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(CPACK_PROJECT_CONFIG_FILE ${_pkg_src}/CPackConfigCheck.cmake)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/node_modules/")
include(CPack)
