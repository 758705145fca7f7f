#!/bin/sh
# SPDX-License-Identifier: MIT
# ferncrypt-compare.sh NATIVE_FERNCRYPT FERNCRYPT_COMMAND...
# Runs both on the same files, encrypting and decrypting, into a new file and
# in place, and fails on every output whose bytes or exit status differ. The
# sizes sit around a block (16 bytes) and a chunk (256 KiB), where the
# program's loop changes what it does.
set -eu
native=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

chunk=262144
runs=0
failures=0

fail() {
    echo "ferncrypt-compare: $*" >&2
    failures=$((failures + 1))
}

# compare NAME: the output of the command under test beside the native one.
compare() {
    runs=$((runs + 1))
    cmp -s "$work/expected" "$work/$1" || fail "$option, $size bytes, $2: the bytes differ from the native ferncrypt's"
}

turn=0
for size in 0 1 15 16 17 31 32 33 $((chunk - 16)) $((chunk - 1)) $chunk $((chunk + 1)) $((chunk + 16)) \
    $((2 * chunk + 17)); do
    # Different bytes in every block, the same on every run: numbered lines
    # encrypted by the native program, cut to size.
    seq -w 0 999999 | head -c "$size" >"$work/numbered"
    "$native" -e "fill $size" "$work/numbered" "$work/filled" >/dev/null
    head -c "$size" "$work/filled" >"$work/input"
    for direction in e d; do
        # The key sizes in turn, so that each meets blocks and chunks.
        case $((turn % 3)) in
        0) bits=128 ;;
        1) bits=192 ;;
        *) bits=256 ;;
        esac
        turn=$((turn + 1))
        option=-$direction$bits
        key="key $turn"
        "$native" "$option" "$key" "$work/input" "$work/expected" >/dev/null

        if "$@" "$option" "$key" "$work/input" "$work/output" >/dev/null; then
            compare output "into a new file"
        else
            fail "$option, $size bytes, into a new file: exit status $?"
        fi
        cp "$work/input" "$work/in-place"
        if "$@" "$option" "$key" "$work/in-place" "$work/in-place" >/dev/null; then
            compare in-place "in place"
        else
            fail "$option, $size bytes, in place: exit status $?"
        fi
    done
done

if [ "$failures" -ne 0 ]; then
    echo "ferncrypt-compare: $failures of the outputs differ from the native ferncrypt's" >&2
    exit 1
fi
echo "ferncrypt-compare: all $runs outputs equal the native ferncrypt's"
