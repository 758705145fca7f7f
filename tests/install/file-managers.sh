#!/bin/sh
# SPDX-License-Identifier: MIT
# usage: file-managers.sh CMAKE BUILD_DIR PREFIX CHECK [FILE_MANAGER [SYSTEM_DIR INSTALLED_DIR]],
# in a display session (tests/gui/with-xvfb)
# Installs BUILD_DIR into the scratch PREFIX and meets it with real file
# managers that find it through XDG_DATA_DIRS, as they find a package's files:
#   starts        pcmanfm, which reads the file-manager actions at start-up,
#                 is still running after 5 s, on a folder and as the desktop;
#   menu FM       FM's context menu offers the entry as menu-entry.py checks;
#                 for thunar, the example action is the user's only one;
#   extension FM SYSTEM_DIR INSTALLED_DIR
#                 the same for FM's extension, installed into INSTALLED_DIR
#                 (relative to PREFIX), which FM loads from SYSTEM_DIR.
set -eu
cmake=$1 build=$2 prefix=$3 check=$4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A home of its own, so that no setting of the machine's user takes part.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$work/bin" \
    "$work/one file" "$work/two files" "$work/one folder/inside"
printf 'plain\n' >"$work/one file/it's a file.txt"
printf 'first\n' >"$work/two files/first.txt"
printf 'second\n' >"$work/two files/second.txt"
mkdir "$work/one link"
ln -s "../one file/it's a file.txt" "$work/one link/link.txt"

case $check in
starts)
    # On a folder and as the desktop: one instance at a time, as each
    # hands its work to a running one.
    for where in "$work/one file" --desktop; do
        pcmanfm "$where" 2>"$work/stderr" &
        pid=$!
        sleep 5
        if ! kill -0 "$pid" 2>/dev/null; then
            status=0
            wait "$pid" || status=$?
            cat "$work/stderr" >&2
            echo "FAIL: pcmanfm $where ended within 5 s, with status $status" >&2
            exit 1
        fi
        kill "$pid"
        wait "$pid" 2>/dev/null || :
    done
    ;;
menu | extension)
    # The stub records its arguments, each ended by a NUL byte.
    cat >"$work/bin/fernseal" <<'STUB'
#!/bin/sh
printf '%s\0' "$@" >"$FERNSEAL_CALLS.part" && mv "$FERNSEAL_CALLS.part" "$FERNSEAL_CALLS"
STUB
    chmod +x "$work/bin/fernseal"
    export PATH="$work/bin:$PATH" FERNSEAL_CALLS="$work/calls"
    # The accessibility bridge, which with-xvfb turns off, reads the menus;
    # GTK 2 (pcmanfm) loads it as a module.
    unset NO_AT_BRIDGE
    export GTK_MODULES=gail:atk-bridge
    # Without GVfs no metadata daemon is left writing into the scratch home
    # as the session ends; the folders are local.
    export GIO_USE_VFS=local
    if [ "$check" = menu ]; then
        # Thunar's custom actions are all in one file of the user's; the
        # example is such a file, holding Fernlock's action alone.
        if [ "$5" = thunar ]; then
            mkdir -p "$XDG_CONFIG_HOME/Thunar"
            cp "$prefix/share/fernlock/thunar/fernlock-uca.xml" "$XDG_CONFIG_HOME/Thunar/uca.xml"
        fi
        dbus-run-session -- /usr/bin/python3 "$here/menu-entry.py" "$5" "$work"
    else
        # The file manager finds its extensions in one system folder. In a
        # mount namespace of this test's own, that folder shows the installed
        # one, which holds Fernlock's extension alone: nothing of the
        # system's changes, and nothing is configured for the user.
        map_user=
        [ "$(id -u)" -eq 0 ] || map_user=--map-root-user
        # In a chroot, whose root is no mount point, no namespace of private
        # mounts can be made; binding without one would reach the system's.
        if ! unshare --mount $map_user true 2>/dev/null; then
            echo "skipped: no private mount namespace here ($(unshare --mount $map_user true 2>&1))"
            exit 77
        fi
        # shellcheck disable=SC2016
        unshare --mount $map_user sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
            "$prefix/$7" "$6" dbus-run-session -- /usr/bin/python3 "$here/menu-entry.py" --extension "$5" "$work"
    fi
    ;;
esac
