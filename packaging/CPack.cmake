# Installation layout and the Debian package (`cpack -G DEB` in a build tree,
# or `make package`). Included at the end of the top-level CMakeLists.txt.
#
#   /usr/bin/tolvek-node                        the node (prefix /usr when packaged)
#   /lib/systemd/system/tolvek-node.service     the unit
#   /etc/tolvek-node/conf/app.conf.example      sample configuration, a conffile
#   /usr/share/doc/tolvek-node/README.md        the operator's guide
#
# The live conf/app.conf is the operator's, never installed; the unit reads it
# from /etc/tolvek-node/conf and runs the node in /var/lib/tolvek-node.

install(TARGETS tolvek-node RUNTIME DESTINATION bin)
install(FILES "${CMAKE_CURRENT_LIST_DIR}/tolvek-node.service"
        DESTINATION /lib/systemd/system)
install(FILES "${PROJECT_SOURCE_DIR}/conf/app.conf.example"
        DESTINATION /etc/tolvek-node/conf)
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION share/doc/tolvek-node)

set(TOLVEK_PACKAGE_MAINTAINER "tolvek developers" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvek-node)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TOLVEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "proxy node agent of the tolvek panel")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs an AEAD proxy server (TCP and UDP) for every user that the tolvek panel\n"
    "lists, reports their traffic every five minutes and obeys the panel's\n"
    "signed commands on a small HTTP API. Ships a hardened systemd unit.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Absolute destinations (/etc, /lib) are meant: they are the package's layout.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_PACKAGE_NAME tolvek-node)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/conffiles"
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst"
    "${CMAKE_CURRENT_LIST_DIR}/debian/prerm"
    "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Depends: worked out from the binary by dpkg-shlibdeps (package dpkg-dev)
# where it can run; otherwise the libraries it links, as Debian 12 names them.
find_program(TOLVEK_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TOLVEK_FILE_PROGRAM file)
mark_as_advanced(TOLVEK_DPKG_SHLIBDEPS TOLVEK_FILE_PROGRAM)
if(TOLVEK_DPKG_SHLIBDEPS AND TOLVEK_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
    "libboost-json1.81.0" "libboost-url1.81.0" "libcurl4" "libc-ares2 (>= 1.18)" "libssl3 (>= 3.0.0)"
    "zlib1g" "libprometheus-cpp-core1.0" "libstdc++6 (>= 12)" "libgcc-s1" "libc6 (>= 2.34)")
endif()

include(CPack)

# The package's contents and control fields, checked on a package built by
# cpack into a scratch folder of this build tree. Only release trees: a
# sanitizer build is never packaged.
find_program(TOLVEK_DPKG_DEB dpkg-deb)
find_package(Python3 COMPONENTS Interpreter)
mark_as_advanced(TOLVEK_DPKG_DEB)
if(TOLVEK_DPKG_DEB AND Python3_Interpreter_FOUND AND NOT TOLVEK_SANITIZE)
  add_test(NAME package_contents
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/check-package.py"
            --cpack "${CMAKE_CPACK_COMMAND}"
            --config "${PROJECT_BINARY_DIR}/CPackConfig.cmake"
            --scratch "${PROJECT_BINARY_DIR}/package-test"
            --binary "$<TARGET_FILE:tolvek-node>"
            --source "${PROJECT_SOURCE_DIR}"
            --version "${PROJECT_VERSION}")
  set_tests_properties(package_contents PROPERTIES TIMEOUT 120)
endif()
