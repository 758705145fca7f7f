#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: package.sh SOURCE_DIR WORK_DIR VERSION
# Builds the Debian packages of SOURCE_DIR with tools/package into WORK_DIR,
# holds them to what a Debian package owes (lintian at its strictest, the
# hardening of every binary, the debug symbols apart) and to Fernlock's split
# (the command line without the desktop), then unpacks them into a scratch
# root and runs the programs there.
set -u
source=$1 work=$2 version=$3

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

rm -rf "$work"
DEB_BUILD_OPTIONS=parallel=4 "$source/tools/package" "$work/out" >/dev/null || exit 1
cd "$work/out" || exit 1
debian_version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
[ "${debian_version%-*}" = "$version" ] || fail "debian/changelog is at $debian_version, not $version"
for name in ferncrypt ferncrypt-dbgsym fernlock fernlock-dbgsym; do
    [ -f "${name}_${debian_version}_$arch.deb" ] || fail "no package ${name}_${debian_version}_$arch.deb"
done
[ "$failures" -eq 0 ] || exit 1
set -- *.deb
[ $# -eq 4 ] || fail "four packages expected: $*"

# Everything lintian finds, informational and pedantic tags included; an
# override is allowed only with its reason beside it in debian/.
findings=$(lintian -I -E --pedantic --tag-display-limit 0 ./*.changes 2>&1 |
    grep -v '^running with root privileges')
[ -z "$findings" ] || fail "lintian: $findings"

field() { dpkg-deb -f "${1}_${debian_version}_$arch.deb" "$2"; }
# depends PACKAGE: the package names of its Depends, one a line.
depends() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'; }
for package in ferncrypt fernlock; do
    [ "$(field $package Section)" = utils ] || fail "$package: Section is '$(field $package Section)'"
    depends $package | grep -qx libc6 || fail "$package does not depend on libc6: $(field $package Depends)"
    for name in $(depends $package); do
        case $name in
        libssl* | libcrypto* | openssl | libgtest* | libgmock* | libbenchmark*) fail "$package depends on $name" ;;
        esac
    done
done
# The command line takes nothing of a desktop with it.
for name in $(depends ferncrypt); do
    case $name in
    libgtk* | libgdk* | libglib* | libcairo* | libpango* | libx11* | libatk*) fail "ferncrypt depends on $name" ;;
    esac
done
depends fernlock | grep -qx libgtk-3-0 || fail "fernlock does not depend on libgtk-3-0"
field fernlock Depends | tr ',' '\n' | grep -qx " *ferncrypt (= $debian_version)" ||
    fail "fernlock does not depend on ferncrypt $debian_version exactly: $(field fernlock Depends)"
# The file managers' extension libraries come with the file managers, which
# the package enhances.
for name in $(depends fernlock); do
    case $name in
    libnautilus-extension* | libcaja-extension* | libthunarx*) fail "fernlock depends on $name" ;;
    esac
done
for name in nautilus caja thunar; do
    field fernlock Enhances | tr ',' '\n' | grep -qx " *$name" || fail "fernlock does not enhance $name"
done

# No maintainer script at all, so none that calls ldconfig.
for package in ferncrypt fernlock; do
    scripts=$(dpkg-deb --ctrl-tarfile "${package}_${debian_version}_$arch.deb" | tar -t |
        grep -v -x -e './' -e './control' -e './md5sums')
    [ -z "$scripts" ] || fail "$package has maintainer files: $scripts"
done

root=$work/root
debug=$work/debug
mkdir -p "$root/ferncrypt" "$root/fernlock" "$root/all" "$debug"
for package in ferncrypt fernlock; do
    dpkg-deb -x "${package}_${debian_version}_$arch.deb" "$root/$package"
    dpkg-deb -x "${package}_${debian_version}_$arch.deb" "$root/all"
done
dpkg-deb -x "ferncrypt-dbgsym_${debian_version}_$arch.deb" "$debug"
dpkg-deb -x "fernlock-dbgsym_${debian_version}_$arch.deb" "$debug"

# owns PACKAGE PATH...: PACKAGE holds each PATH.
owns() {
    package=$1
    shift
    for path in "$@"; do
        [ -e "$root/$package/$path" ] || fail "$package lacks /$path"
    done
}
addon=$(cd "$root/fernlock" && echo usr/lib/*/fernseal/FernSeal.so)
extensions=$(cd "$root/fernlock" && echo usr/lib/*/nautilus/extensions-4/fernlock-nautilus.so \
    usr/lib/*/caja/extensions-2.0/fernlock-caja.so usr/lib/*/thunarx-3/fernlock-thunar.so)
owns ferncrypt usr/bin/ferncrypt usr/share/man/man1/ferncrypt.1.gz \
    usr/share/bash-completion/completions/ferncrypt \
    usr/share/doc/ferncrypt/copyright usr/share/doc/ferncrypt/README.md.gz
# shellcheck disable=SC2086
owns fernlock usr/bin/fernseal "$addon" $extensions usr/share/man/man1/fernseal.1.gz \
    usr/share/applications/fernlock.desktop usr/share/icons/hicolor/scalable/apps/fernlock.svg \
    usr/share/metainfo/org.example.fernlock.metainfo.xml \
    usr/share/nemo/actions/fernlock.nemo_action usr/share/kio/servicemenus/fernlock.desktop \
    usr/share/file-manager/actions/fernlock.desktop \
    "usr/share/fernlock/nautilus/Encrypt or decrypt with Fernlock" usr/share/fernlock/thunar/fernlock-uca.xml \
    usr/share/doc/fernlock/copyright usr/share/doc/fernlock/README.md.gz
[ ! -e "$root/fernlock/usr/bin/ferncrypt" ] || fail "fernlock holds ferncrypt too"
grep -q '^License: Expat$' "$root/ferncrypt/usr/share/doc/ferncrypt/copyright" ||
    fail "the copyright file names no Expat (MIT) licence"

# Every binary: position-independent, read-only relocations bound at start,
# a stack protector, no .comment, no debug sections of its own, and its debug
# information in the -dbgsym package under its build id.
# shellcheck disable=SC2086
for binary in usr/bin/ferncrypt usr/bin/fernseal "$addon" $extensions; do
    file=$root/all/$binary
    headers=$(readelf -hldSW "$file")
    printf '%s\n' "$headers" | grep -q 'Type: *DYN' || fail "$binary is not position-independent"
    printf '%s\n' "$headers" | grep -q 'GNU_RELRO' || fail "$binary has no RELRO segment"
    printf '%s\n' "$headers" | grep -Eq '\(FLAGS\) +BIND_NOW|Flags: NOW' || fail "$binary is not bound now"
    ! printf '%s\n' "$headers" | grep -Eq '\] \.(comment|debug_[a-z]+) ' || fail "$binary keeps .comment or debug sections"
    nm -D --undefined-only "$file" | grep -q ' __stack_chk_fail' || fail "$binary has no stack protector"
    id=$(readelf -nW "$file" | sed -n 's/.*Build ID: *//p')
    [ -n "$id" ] && [ -f "$debug/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug" ] ||
        fail "$binary has no debug symbols in its -dbgsym package (build id '$id')"
done

# expect_first_line TEXT COMMAND...: the first line COMMAND prints is TEXT.
expect_first_line() {
    expected=$1
    shift
    line=$("$@" 2>&1 | head -n 1)
    [ "$line" = "$expected" ] || fail "$* printed '$line', not '$expected'"
}
expect_first_line "ferncrypt $version for BeOS x86" "$root/ferncrypt/usr/bin/ferncrypt" --version
expect_first_line "fernseal $version" "$root/all/usr/bin/fernseal" --version
# Without a display the packaged fernseal stops at the display, which it
# opens only once it has loaded the packaged add-on and found process_refs.
printf 'any file' >"$work/plain"
expect_first_line "fernseal: cannot open the display; run fernseal in a graphical session (is DISPLAY set?)" \
    env -u DISPLAY -u WAYLAND_DISPLAY "$root/all/usr/bin/fernseal" "$work/plain"

# The application entry is one that menus list, with an icon of the package's.
entry=$root/fernlock/usr/share/applications/fernlock.desktop
findings=$(desktop-file-validate "$entry" 2>&1) && [ -z "$findings" ] ||
    fail "desktop-file-validate: $findings"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$root/fernlock/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "fernlock has no scalable icon '$icon' for its application entry"

# The packaged ferncrypt gives AES, checked against OpenSSL.
printf 'sixteen byte blk' >"$work/plain"
"$root/ferncrypt/usr/bin/ferncrypt" -e 'a 128-bit key!!!' "$work/plain" "$work/sealed" >/dev/null ||
    fail "the packaged ferncrypt failed"
openssl enc -aes-128-ecb -nopad -K "$(printf 'a 128-bit key!!!' | od -An -tx1 | tr -d ' \n')" \
    -in "$work/plain" -out "$work/expected"
cmp -s "$work/sealed" "$work/expected" || fail "the packaged ferncrypt does not give AES"

exit $((failures > 0))
