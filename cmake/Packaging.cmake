# SPDX-License-Identifier: MIT
# `cpack -G DEB` in the build tree makes the Debian package of everything that
# `cmake --install` installs. Included by the top-level project only.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fernlock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Fernlock")
set(CPACK_PACKAGE_CONTACT "Fernlock maintainers <maintainers@fernlock.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-file AES encryptor with file-manager menus")
set(CPACK_PACKAGE_DESCRIPTION [=[
Fernlock encrypts or decrypts one file at a time with AES (FIPS-197) under
a 128-, 192- or 256-bit key typed as text. The ferncrypt command works on the
command line; the fernseal window, reached from the menus of GNOME Files,
Nemo, Dolphin, Caja, PCManFM and Thunar or from Open With, transforms the
selected file in place.

The format is plain electronic codebook with a zero-filled last block: no
header, no integrity check, no key stretching. Read the README or
ferncrypt(1) for what that means before relying on it.]=])

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries come from dpkg-shlibdeps on the installed programs, so the
# package depends on exactly what they link (OpenSSL serves the tests only).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

include(CPack)
