# What an installation holds besides the library, headers, CMake package,
# pkg-config file and the tool with its manual page (installed beside their
# targets), and the Debian package of all of it: "cpack -G DEB" in the build
# writes zephcom_<version>_<arch>.deb. cmake --install and the package hold
# the same files.
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/zephcom.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/zephcom.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zephcom/wireshark)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/echo_server.cpp ${PROJECT_SOURCE_DIR}/examples/echo_client.cpp
              ${PROJECT_SOURCE_DIR}/packaging/systemd/zephcom.env
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The reference, when "cmake --build build --target docs" made it.
install(DIRECTORY ${ZEPHCOM_DOCS_OUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html OPTIONAL)
# The unit names no path of its own (systemd finds zephcom on its search
# path), so one file serves /usr and /usr/local; systemd reads both
# <prefix>/lib/systemd/system folders.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/zephcom@.service DESTINATION lib/systemd/system)

set(CPACK_PACKAGE_NAME zephcom)
set(CPACK_PACKAGE_VENDOR "the zephcom developers")
set(CPACK_PACKAGE_CONTACT "the zephcom developers <zephcom-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "messaging framework of an alarm server: library, headers, tool and systemd unit")
set(CPACK_PACKAGE_DESCRIPTION
    "libzephcom.so carries framed messages between the processes of an alarm (fault management) server over TCP; the zephcom tool runs, probes and inspects its processes.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The run-time dependencies from the shared libraries the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark")
include(CPack)
