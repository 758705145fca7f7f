#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: metainfo.sh APPSTREAMCLI ROOT CHANGELOG VERSION
# The AppStream metadata staged under ROOT passes appstreamcli's strictest
# check with its desktop entry and icon beside it (the URLs unfetched: no
# network is assumed), and its newest release is this version, dated as the
# newest entry of the Debian CHANGELOG.
set -u
appstreamcli=$1 root=$2 changelog=$3 version=$4
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

findings=$("$appstreamcli" validate-tree --pedantic --no-net "$root" 2>&1)
status=$?
case $findings in
*"Validation was successful."*) ;;
*) status=1 ;;
esac
[ "$status" -eq 0 ] || fail "appstreamcli validate-tree: $findings"

set -- "$root"/usr/share/metainfo/*.metainfo.xml
[ $# -eq 1 ] && [ -f "$1" ] || {
    echo "FAIL: not one metainfo file: $*" >&2
    exit 1
}
# Releases come newest first.
release=$(grep -o '<release [^>]*>' "$1" | head -n 1)
released=$(printf '%s' "$release" | sed -n 's/.*version="\([^"]*\)".*/\1/p')
dated=$(printf '%s' "$release" | sed -n 's/.*date="\([^"]*\)".*/\1/p')
debian_version=$(dpkg-parsechangelog -l "$changelog" -S Version)
debian_date=$(date -u -d "$(dpkg-parsechangelog -l "$changelog" -S Date)" +%Y-%m-%d)
[ "$released" = "$version" ] || fail "the newest release is '$released', not $version"
[ "${debian_version%-*}" = "$version" ] || fail "debian/changelog is at $debian_version, not $version"
[ "$dated" = "$debian_date" ] || fail "the newest release is dated '$dated', debian/changelog $debian_date"
exit $((failures > 0))
