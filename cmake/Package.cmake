# The Debian package, built by CPack: bash scripts/package.sh.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TARNWICK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turns PDFs dropped into a folder into PNG images, page by page")
# The synopsis is the summary above; CPack indents these lines itself.
set(CPACK_PACKAGE_DESCRIPTION "tarnwick sits in the desktop's notification area and watches one folder,
Pictures/tarnwick in the user's home. Every PDF that appears there is drawn
page by page into PNG images beside it (144 pixels per inch, RGB), and the
PDF is then deleted, once every page is safely on the disk. A PDF that
cannot be converted stays where it was, with a line saying why.

It starts at login on a desktop, and comes with a systemd user service for
machines without one.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNWICK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARNWICK_HOMEPAGE}")
# Runtime dependencies as dpkg-shlibdeps reads them off the binary, and
# the opener that "フォルダを開く" runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# Qt's platform for Wayland-only desktops; the icon itself needs only the
# session bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
# GNOME has no notification area of its own: this extension gives it one.
# Only suggested, as on any other desktop it would bring in GNOME Shell.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The autostart entry in /etc is the administrator's to change: a conffile.
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/xdg/autostart/${TARNWICK_APP_ID}.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)  # the autostart entry goes to /etc, outside the prefix
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_SOURCE_DIR}/dist)
include(CPack)
