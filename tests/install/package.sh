#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: package.sh CPACK CPACK_CONFIG WORK_DIR VERSION
# Builds the Debian package, checks its control fields, unpacks it into a
# scratch root and runs the programs inside it.
set -u
cpack=$1 config=$2 work=$3 version=$4

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    exit 1
}
set -- "$work"/out/*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "FAIL: cpack made no single package: $*" >&2
    exit 1
fi
deb=$1

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = fernlock ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"

# Each dependency is a package this machine knows by that name, the C library
# and GTK among them; OpenSSL and the test libraries are not.
depends=$(field Depends)
for name in $(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'); do
    dpkg-query -W "$name" >/dev/null 2>&1 || fail "depends on unknown package $name"
    case $name in
    libssl* | libcrypto* | openssl | libgtest* | libgmock* | libbenchmark*) fail "depends on $name" ;;
    esac
done
for name in libc6 libgtk-3-0; do
    case ",$depends," in
    *[,\ ]"$name"[,\ ]*) ;;
    *) fail "does not depend on $name: $depends" ;;
    esac
done

root=$work/root
dpkg-deb -x "$deb" "$root"

# expect_first_line TEXT COMMAND...: the first line COMMAND prints is TEXT.
expect_first_line() {
    expected=$1
    shift
    line=$("$@" 2>&1 | head -n 1)
    [ "$line" = "$expected" ] || fail "$* printed '$line', not '$expected'"
}
expect_first_line "ferncrypt $version for BeOS x86" "$root/usr/bin/ferncrypt" --version
expect_first_line "fernseal $version" "$root/usr/bin/fernseal" --version
# Without a display the packaged fernseal stops at the display, which it
# opens only once it has loaded the packaged add-on and found process_refs.
printf 'any file' >"$work/plain"
expect_first_line "fernseal: cannot open the display; run fernseal in a graphical session (is DISPLAY set?)" \
    env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/fernseal" "$work/plain"

# Everything that cmake --install puts in place is in the package (the
# add-on too, as fernseal loaded it above).
for path in usr/bin/ferncrypt usr/bin/fernseal \
    usr/share/man/man1/ferncrypt.1.gz usr/share/man/man1/fernseal.1.gz \
    usr/share/bash-completion/completions/ferncrypt usr/share/applications/fernlock.desktop \
    usr/share/icons/hicolor/scalable/apps/fernlock.svg \
    usr/share/nemo/actions/fernlock.nemo_action usr/share/kio/servicemenus/fernlock.desktop \
    usr/share/file-manager/actions/fernlock.desktop \
    "usr/share/fernlock/nautilus/Encrypt or decrypt with Fernlock" usr/share/fernlock/thunar/fernlock-uca.xml; do
    [ -e "$root/$path" ] || fail "the package lacks /$path"
done

# The application entry is one that menus list, with an icon of the package's.
entry=$root/usr/share/applications/fernlock.desktop
findings=$(desktop-file-validate "$entry" 2>&1) && [ -z "$findings" ] ||
    fail "desktop-file-validate: $findings"
! grep -q '^NoDisplay=' "$entry" || fail "the application entry is hidden from menus"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the package has no scalable icon '$icon' for its application entry"

# The packaged ferncrypt gives AES, checked against OpenSSL.
printf 'sixteen byte blk' >"$work/plain"
"$root/usr/bin/ferncrypt" -e 'a 128-bit key!!!' "$work/plain" "$work/sealed" >/dev/null ||
    fail "the packaged ferncrypt failed"
openssl enc -aes-128-ecb -nopad -K "$(printf 'a 128-bit key!!!' | od -An -tx1 | tr -d ' \n')" \
    -in "$work/plain" -out "$work/expected"
cmp -s "$work/sealed" "$work/expected" || fail "the packaged ferncrypt does not give AES"

exit $((failures > 0))
