# The Debian package, built by scripts/package with "cpack -G DEB". Its dependencies come
# from the shared libraries the programs link (dpkg-shlibdeps), so no list is kept here.

set(MOS_MAINTAINER "Sorventa <support@sorventa.com>" CACHE STRING
    "Maintainer of the Debian package")
set(MOS_HOMEPAGE "https://www.sorventa.com/modbus-over-serial" CACHE STRING
    "Home page named in the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME modbus-over-serial)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Sorventa)
set(CPACK_PACKAGE_CONTACT ${MOS_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Modbus RTU master for two printers on an RS-485 bus")
set(CPACK_PACKAGE_DESCRIPTION
"Sorventa Modbus Over Serial sends print, CR-LF and status requests to two
printers on an RS-485 bus, through a USB to RS-485 adapter or a serial port
whose RTS line switches the converter's direction. Messages are written in a
small escape language; queries and replies show byte by byte in an exchange
log with an analysis of each reply. A raw-frame box and a developer panel
send hand-written and faulty frames.

The package also holds printer-sim, which plays both printers on a
pseudo-terminal for a full exchange without hardware.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MOS_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MOS_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The metric twin of the log's "Courier New"; the tool runs without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-liberation2)

include(CPack)
