#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: man-fernseal-options.sh FERNSEAL PAGE
# Holds the OPTIONS of fernseal(1) against the program: every option that
# `fernseal --help` lists is in the page, and fernseal takes every option of
# the page.
set -u
fernseal=$1 page=$2
failures=0

page_options=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed -n '/^\.TP/{n;p;}' | sed 's/^\.B //; s/\\-/-/g')
help_options=$("$fernseal" --help | sed -n 's/^ *\(--*[a-z]*\) .*/\1/p')

for option in $help_options; do
    printf '%s\n' "$page_options" | grep -qx -- "$option" ||
        { echo "FAIL: fernseal --help lists $option, fernseal(1) does not" >&2; failures=$((failures + 1)); }
done
for option in $page_options; do
    env -u DISPLAY -u WAYLAND_DISPLAY "$fernseal" "$option" 2>&1 | grep -q "unknown option" &&
        { echo "FAIL: fernseal(1) lists $option, fernseal refuses it" >&2; failures=$((failures + 1)); }
done
[ -n "$page_options" ] && [ -n "$help_options" ] || { echo "FAIL: no options found" >&2; exit 1; }
exit $((failures > 0))
