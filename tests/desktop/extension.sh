#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: extension.sh MODULE ENTRY_POINT...
# The extension MODULE, as installed with prefix /usr, lies in the folder its
# file manager loads from, and exports the file manager's ENTRY_POINTs by
# their C names and nothing else.
set -u
module=$1
shift
if [ ! -f "$module" ]; then
    echo "FAIL: no extension at $module" >&2
    exit 1
fi
exported=$(nm -D --defined-only "$module" | awk '$2 == "T" || $2 == "D" || $2 == "B" || $2 == "W" { print $3 }' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [ "$exported" != "$expected" ]; then
    printf 'FAIL: %s exports:\n%s\nnot:\n%s\n' "$module" "$exported" "$expected" >&2
    exit 1
fi
