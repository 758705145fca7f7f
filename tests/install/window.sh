#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: window.sh CMAKE BUILD_DIR PREFIX WINDOW_TEST, in a display session (tests/gui/with-xvfb)
# Installs BUILD_DIR into the scratch PREFIX and drives the installed fernseal's
# window as tests/gui/window-test drives the build tree's, with nothing of the
# build tree on PATH: Cancel leaves the file alone, and Encrypt and Decrypt go
# through the ferncrypt installed beside fernseal.
set -eu
cmake=$1 build=$2 prefix=$3 window_test=$4

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
addon=$(find "$prefix" -name FernSeal.so)
for case in cancel encrypt-256; do
    # Neither case uses the stub ferncrypt or the close-box tool.
    env PATH=/usr/bin:/bin sh "$window_test" "$case" "$prefix/bin/fernseal" "$addon" unused unused
done
