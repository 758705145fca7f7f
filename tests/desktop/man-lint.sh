#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: man-lint.sh MAN PAGE
# Renders PAGE as man does, with every groff warning turned on, in each
# locale a fresh machine or a desktop may run it in (none set, C, POSIX,
# C.UTF-8), and fails on any warning or on an empty rendering.
set -u
man=$1 page=$2
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
failures=0
for locale in unset C POSIX C.UTF-8; do
    if [ "$locale" = unset ]; then
        set -- env -u LC_ALL -u LC_CTYPE -u LC_MESSAGES -u LANG -u LANGUAGE
    else
        set -- env -u LANGUAGE LC_ALL="$locale"
    fi
    text=$("$@" MANWIDTH=80 "$man" --warnings=w -l "$page" 2>"$errors")
    if [ -s "$errors" ] || [ -z "$text" ]; then
        echo "FAIL: in locale $locale:" >&2
        cat "$errors" >&2
        [ -n "$text" ] || echo "an empty rendering" >&2
        failures=$((failures + 1))
    fi
done
exit $((failures > 0))
