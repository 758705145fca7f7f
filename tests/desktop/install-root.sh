#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: install-root.sh CMAKE BUILD_DIR ROOT
# Installs BUILD_DIR with prefix /usr into the empty scratch root ROOT through
# DESTDIR, the way a package is staged.
set -eu
rm -rf "$3"
DESTDIR=$3 "$1" --install "$2" --prefix /usr
