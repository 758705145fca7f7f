#!/bin/bash
# SPDX-License-Identifier: MIT
# usage: man-options.sh FERNCRYPT PAGE
# Holds the OPTIONS of the manual page PAGE against the program: every option
# that `ferncrypt --help` lists is in the page with the same direction and key
# size, and every option of the page does what the page says, checked against
# OpenSSL.
set -u
ferncrypt=$1
page=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The page's options as "option direction bits" lines, from each .TP tag in
# OPTIONS and the sentence under it ("Encrypt with a 128-bit key.").
sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed 's/\\-/-/g' | awk '
    /^\.TP/ { tag = 1; next }
    tag == 1 { options = $0; tag = 2; next }
    tag == 2 {
        what = tolower($1)
        bits = "-"
        if (match($0, /[0-9]+-bit/)) bits = substr($0, RSTART, RLENGTH - 4)
        gsub(/^\.BR? |", "/, " ", options)
        n = split(options, names, " ")
        for (i = 1; i <= n; i++) if (names[i] ~ /^-/) print names[i], what, bits
        tag = 0
    }' >"$work/page"

# The same from the usage text: a line without a direction continues the
# line above it.
"$ferncrypt" --help | sed -n '/^options:/,$p' | awk '
    /encrypt the input file/ { what = "encrypt" }
    /decrypt the input file/ { what = "decrypt" }
    /displays/ { what = "print" }
    /^ *-/ {
        bits = "-"
        if (match($0, /[0-9]+-bit/)) bits = substr($0, RSTART, RLENGTH - 4)
        n = split($0, words, /[ ,]+/)
        for (i = 1; i <= n; i++) if (words[i] ~ /^-/) print words[i], what, bits
    }' >"$work/help"

[ -s "$work/page" ] || fail "no options found in $page"
[ -s "$work/help" ] || fail "no options found in ferncrypt --help"
while read -r option what bits; do
    grep -qx -- "$option $what $bits" "$work/page" ||
        fail "--help lists $option ($what, $bits bits), the page says: $(grep -- "^$option " "$work/page")"
done <"$work/help"

key='thirty-two bytes make a full key'
printf 'one block, 16 B.' >"$work/plain"
while read -r option what bits; do
    case $what in
    encrypt | decrypt) hex=$(printf '%s' "${key:0:bits/8}" | od -An -tx1 | tr -d ' \n') ;;
    esac
    case $what in
    encrypt)
        "$ferncrypt" "$option" "$key" "$work/plain" "$work/out" >/dev/null
        openssl enc -aes-"$bits"-ecb -nopad -K "$hex" -in "$work/plain" -out "$work/expected"
        ;;
    decrypt)
        openssl enc -aes-"$bits"-ecb -nopad -K "$hex" -in "$work/plain" -out "$work/sealed"
        "$ferncrypt" "$option" "$key" "$work/sealed" "$work/out" >/dev/null
        cp "$work/plain" "$work/expected"
        ;;
    print)
        "$ferncrypt" "$option" >/dev/null || fail "$option ends with status $?"
        continue
        ;;
    *)
        fail "$option: the page says '$what'"
        continue
        ;;
    esac
    cmp -s "$work/out" "$work/expected" || fail "$option does not $what with a $bits-bit key"
    rm -f "$work/out"
done <"$work/page"

exit $((failures > 0))
