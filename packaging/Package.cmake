# A Debian package of the layout that installs the wizard module as a file:
# dpkg-shlibdeps reads the executable and the module, so the libraries both
# need (GTK through the module) become the package's dependencies.
set(ORVEX_DOC_DIR share/doc/orvexsetup)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${ORVEX_DOC_DIR})
set(ORVEX_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
     "orvexsetup (${ORVEX_VERSION}) unstable; urgency=medium\n\n  * Release ${ORVEX_VERSION}.\n\n"
     " -- OrvexSetup developers <setup@orvex.example>  Sat, 02 Jan 2027 00:00:00 +0000\n")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/changelog)
install(FILES ${ORVEX_CHANGELOG} DESTINATION ${ORVEX_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvexsetup)
set(CPACK_PACKAGE_VERSION ${ORVEX_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "OrvexSetup developers <setup@orvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download-and-install assistant for the Orvex editor")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A GTK 3 wizard, an unattended console mode and a list mode that fetch,\n verify and unpack one release of the Orvex editor.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
