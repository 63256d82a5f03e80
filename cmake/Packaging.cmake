# CPack settings for `make package`. The Debian package: keyferry_VERSION_amd64.deb
# in the build directory, with its library dependencies found by
# dpkg-shlibdeps from the programs themselves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyferry)
set(CPACK_PACKAGE_VENDOR "Keyferry")
set(CPACK_PACKAGE_CONTACT "Keyferry developers <keyferry@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "types what a KX57 barcode scanner scans, sent over Wi-Fi")
# One string: CPack turns its lines into the control file's continuation
# lines.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "KeyferryServer listens on TCP port 7757 for KX57 handheld wireless barcode\n"
       "scanners and types every scan into the focused window (X11, and through\n"
       "uinput Wayland and text consoles). WlanSetupTool shows the setting codes that\n"
       "put the scanner on your Wi-Fi network and point it at this PC, and starts and\n"
       "stops the server. keyferry-scan sends scans as a scanner would, for trying it\n"
       "without one.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)   # keyferry_0.1.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see, because no program links it:
# - the dialog's labels and messages are Chinese, and Qt draws boxes for them
#   without a CJK font;
# - the dialog's guide link opens the guide through xdg-open;
# - the Wi-Fi networks on offer come from NetworkManager, over D-Bus; without
#   it the tool still makes codes for a network typed in.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "network-manager")

include(CPack)
