#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: reproducible.sh SOURCE_DIR FIRST_DIR WORK_DIR
# Builds the Debian packages of SOURCE_DIR once more, in WORK_DIR, a folder
# of another name and depth than FIRST_DIR, where an earlier build left its
# packages: every package must equal the earlier one byte for byte.
set -u
source=$1 first=$2 work=$3

rm -rf "$work"
DEB_BUILD_OPTIONS=parallel=4 "$source/tools/package" "$work/second/build" >/dev/null || exit 1
failures=0
for deb in "$first"/*.deb; do
    again=$work/second/build/${deb##*/}
    if ! cmp -s "$deb" "$again"; then
        echo "FAIL: ${deb##*/} differs between two builds" >&2
        if command -v diffoscope >/dev/null; then
            diffoscope --no-progress "$deb" "$again" 2>&1 | head -n 60 >&2
        fi
        failures=$((failures + 1))
    fi
done
[ -n "$(ls "$first"/*.deb 2>/dev/null)" ] || { echo "FAIL: no packages in $first" >&2; exit 1; }
exit $((failures > 0))
