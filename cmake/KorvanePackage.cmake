# `cpack -G DEB` in a build folder: korvane_<version>_<arch>.deb with the
# install tree, its library dependencies found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "The Korvane developers")
set(CPACK_PACKAGE_CONTACT "The Korvane developers <korvane@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Locks the computer when your Bluetooth LE device walks away")
# Debian's control file: each line of the long description within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
  "Korvane follows the advertisements of a Bluetooth LE device the user\ncarries and locks the workstation when its smoothed signal stays weak for\na chosen delay, or when the device goes silent. One small window, a tray\nicon, and an optional start at login with protection on.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/korvane/korvane")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Bluetooth itself, Qt's own texts in Polish, the emoji the window shows.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez, qt6-translations-l10n, fonts-noto-color-emoji")
include(CPack)
