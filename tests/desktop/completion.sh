#!/bin/bash
# SPDX-License-Identifier: MIT
# usage: completion.sh COMPLETION_FILE FERNCRYPT
# Sources the bash completion for ferncrypt and checks the candidates it offers
# at each position of the command line, and that ferncrypt takes every option
# it offers.
set -u
ferncrypt=$2
# shellcheck source=/dev/null
source "$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
: >notes.txt
: >"notes with spaces.aes"
mkdir nested

failures=0

# expect WORD... = CANDIDATE...: completing the last WORD offers exactly the
# CANDIDATEs, in any order. The last "=" parts them: a word may be "=", as
# when bash splits "--key-fd=3" at its "=".
expect() {
    local -a words=()
    local -a all=("$@")
    local i last=0
    for i in "${!all[@]}"; do
        [ "${all[i]}" != = ] || last=$i
    done
    words=("${all[@]:0:last}")
    shift $((last + 1))
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _ferncrypt
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    want=$(printf '%s\n' "$@" | sort)
    if [ "$got" != "$want" ]; then
        printf 'FAIL: %s\n  offered: %s\n  wanted:  %s\n' "${words[*]}" "${got//$'\n'/ }" "${want//$'\n'/ }" >&2
        failures=$((failures + 1))
    fi
}

complete -p ferncrypt >/dev/null || { echo "FAIL: no completion registered for ferncrypt" >&2; exit 1; }

expect ferncrypt "" = -e -e16 -e128 -e24 -e192 -e32 -e256 -d -d16 -d128 -d24 -d192 -d32 -d256 \
    --encrypt --decrypt --key-fd= --progress-fd= --help --version
expect ferncrypt -e2 = -e24 -e256
expect ferncrypt -d1 = -d16 -d128 -d192
expect ferncrypt --e = --encrypt
expect ferncrypt --v = --version
expect ferncrypt -x =
expect ferncrypt -e256 "" =
expect ferncrypt -e256 no =
expect ferncrypt -e256 key no = notes.txt "notes with spaces.aes"
expect ferncrypt -d key notes.txt ne = nested
expect ferncrypt -d key notes.txt "notes w" = "notes with spaces.aes"
expect ferncrypt --help key no =
expect ferncrypt -e key notes.txt out "" =
# With the key on a descriptor, no key word follows the option; bash may
# split "--key-fd=3" at its "=", or not.
expect ferncrypt --k = --key-fd=
expect ferncrypt --key-fd=3 "" = -e -e16 -e128 -e24 -e192 -e32 -e256 -d -d16 -d128 -d24 -d192 -d32 -d256 \
    --encrypt --decrypt --key-fd= --progress-fd=
expect ferncrypt --key-fd=3 -e256 no = notes.txt "notes with spaces.aes"
expect ferncrypt --key-fd = 0 -e256 notes.txt ne = nested
expect ferncrypt --key-fd = 0 -e256 notes.txt out "" =
expect ferncrypt --key-fd = "" =
expect ferncrypt --key-fd=4 =
expect ferncrypt --progress-fd=5 --key-fd=3 -d no = notes.txt "notes with spaces.aes"
expect ferncrypt --progress-fd=5 -d no =
expect ferncrypt --progress-fd=5 -d key no = notes.txt "notes with spaces.aes"

# An offered option that ferncrypt refuses would be worse than none.
COMP_WORDS=(ferncrypt "")
COMP_CWORD=1
COMPREPLY=()
_ferncrypt
for option in "${COMPREPLY[@]}"; do
    if "$ferncrypt" "$option" key missing-input out | grep -q 'Must Specify Direction'; then
        echo "FAIL: ferncrypt refuses the offered option $option" >&2
        failures=$((failures + 1))
    fi
done

exit $((failures > 0))
