#!/bin/bash
# SPDX-License-Identifier: MIT
# usage: menus.sh DATADIR MENU
#
# Activates one of Fernlock's installed menus (MENU: nautilus, nemo, kde,
# file-manager, thunar or open-with) the way its file manager does, on files
# whose names need quoting, with a stub fernseal first on PATH, and checks what
# reached fernseal: "--" and exactly one path at each start, or for the
# Nautilus script "--selection --" and the whole selection, which fernseal
# refuses unless it is one file.
#
# Where a file manager builds a command line for GLib to split
# (g_spawn_command_line_async, g_shell_parse_argv), the line goes through
# `gio launch`, which splits an Exec line with that same parser; entries in
# Desktop Entry format are launched by gio directly.

set -u
datadir=$1
menu=$2

nautilus_script="$datadir/fernlock/nautilus/Encrypt or decrypt with Fernlock"
nemo_action=$datadir/nemo/actions/fernlock.nemo_action
kde_menu=$datadir/kio/servicemenus/fernlock.desktop
fma_action=$datadir/file-manager/actions/fernlock.desktop
thunar_snippet=$datadir/fernlock/thunar/fernlock-uca.xml
open_with=$datadir/applications/fernlock.desktop

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/calls" "$work/files"

# The stub records its arguments, each ended by a NUL byte, one file per start.
cat >"$work/bin/fernseal" <<'EOF'
#!/bin/sh
printf '%s\0' "$@" >"$FERNSEAL_CALLS/$$"
EOF
chmod +x "$work/bin/fernseal"
export PATH="$work/bin:$PATH" FERNSEAL_CALLS="$work/calls"

# What comes before the paths at each start of fernseal.
lead=(--)
[ "$menu" != nautilus ] || lead=(--selection --)

failures=0
fail() {
    printf 'FAIL (%s): %s\n' "$menu" "$*" >&2
    failures=$((failures + 1))
}

# The raw value of KEY in group [GROUP] of a key file: ini_value FILE GROUP KEY.
ini_value() {
    sed -n "/^\[$2\]\$/,/^\[/ s/^$3=//p" "$1"
}

# As g_shell_quote: in single quotes, each ' written as '\''.
shell_quote() {
    local escaped="'\\''"
    printf "'%s'" "${1//\'/"$escaped"}"
}

# In double quotes, with what would end them escaped.
double_quote() {
    local s=${1//\\/\\\\}
    printf '"%s"' "${s//\"/\\\"}"
}

# Starts a command line as g_spawn_command_line_async does: GLib's shell-like
# parser splits it and no shell runs it. gio parses an Exec line the same way
# once backslashes and percent signs are escaped for the key file.
spawn_command_line() {
    local line=${1//\\/\\\\}
    printf '[Desktop Entry]\nType=Application\nName=command line\nExec=%s\n' \
        "${line//%/%%}" >"$work/line.desktop"
    gio launch "$work/line.desktop"
}

fma_profile() {
    local profiles
    profiles=$(ini_value "$fma_action" "Desktop Entry" Profiles)
    printf '%s' "${profiles%%;*}"
}

thunar_command() {
    local command
    command=$(sed -n 's:.*<command>\(.*\)</command>.*:\1:p' "$thunar_snippet")
    command=${command//&lt;/<}
    command=${command//&gt;/>}
    command=${command//&quot;/\"}
    command=${command//&apos;/\'}
    printf '%s' "${command//&amp;/&}"
}

# Whether the file manager shows the entry when COUNT files are selected, by
# the rule it applies to the entry's own keys.
offered() {
    local count=$1 value
    case $menu in
    nautilus | open-with)
        # Nautilus lists every script, and Open With takes any selection.
        true
        ;;
    nemo)
        value=$(ini_value "$nemo_action" "Nemo Action" Selection)
        case ${value,,} in
        s | single) ((count == 1)) ;;
        m | multiple) ((count > 1)) ;;
        notnone) ((count > 0)) ;;
        any) true ;;
        none) ((count == 0)) ;;
        *) ((count == value)) ;;
        esac
        ;;
    kde)
        # Recent KDE Frameworks skip service menus that are not executable.
        [ -x "$kde_menu" ] || return 1
        value=$(ini_value "$kde_menu" "Desktop Entry" X-KDE-RequiredNumberOfUrls)
        [ -z "$value" ] || ((count == value))
        ;;
    file-manager)
        value=$(ini_value "$fma_action" "X-Action-Profile $(fma_profile)" SelectionCount)
        case $value in
        "") true ;;
        "<"*) ((count < ${value#<})) ;;
        "="*) ((count == ${value#=})) ;;
        ">"*) ((count > ${value#>})) ;;
        esac
        ;;
    thunar)
        # Thunar offers an action for several files only if its command takes a list.
        case $(thunar_command) in
        *%[FDNU]*) true ;;
        *) ((count == 1)) ;;
        esac
        ;;
    esac
}

# Activates the entry on the selected files (absolute paths) as the file
# manager does.
activate() {
    local line path list=
    case $menu in
    nautilus)
        # Nautilus runs the script in the folder shown, naming the files
        # relative to it.
        (cd "$work/files" &&
            NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=$(printf '%s\n' "$@") \
            NAUTILUS_SCRIPT_CURRENT_URI="file://$work/files" \
                "$nautilus_script" "${@##*/}")
        ;;
    nemo)
        # %F becomes the paths, each in the characters that Quote names.
        for path; do
            case $(ini_value "$nemo_action" "Nemo Action" Quote) in
            double) path=$(double_quote "$path") ;;
            single) path=$(shell_quote "$path") ;;
            esac
            list+=${list:+ }$path
        done
        line=$(ini_value "$nemo_action" "Nemo Action" Exec)
        spawn_command_line "${line//"%F"/"$list"}"
        ;;
    kde)
        # KIO expands the action's Exec line by the Desktop Entry rules, as gio does.
        line=$(ini_value "$kde_menu" "Desktop Entry" Actions)
        line=$(ini_value "$kde_menu" "Desktop Action ${line%%;*}" Exec)
        printf '[Desktop Entry]\nType=Application\nName=service menu\nExec=%s\n' \
            "$line" >"$work/service.desktop"
        gio launch "$work/service.desktop" "$@"
        ;;
    file-manager)
        # %f becomes the quoted path of one file; a command in that singular
        # form runs once for each selected file.
        line=$(ini_value "$fma_action" "X-Action-Profile $(fma_profile)" Exec)
        for path; do
            spawn_command_line "${line//"%f"/"$(shell_quote "$path")"}"
        done
        ;;
    thunar)
        # %f becomes the quoted path of the first file; /bin/sh runs the command.
        line=$(thunar_command)
        /bin/sh -c "${line//"%f"/"$(shell_quote "$1")"}"
        ;;
    open-with)
        gio launch "$open_with" "$@"
        ;;
    esac
}

# The launchers return before their children have run: wait for N starts of
# the stub, and a little longer for any start beyond them.
wait_for_calls() {
    local tries=100
    while (($(find "$work/calls" -type f | wc -l) < $1 && tries-- > 0)); do
        sleep 0.1
    done
    sleep 0.2
}

# Checks that the stub was started once for each PATH given, each time with
# exactly the lead and that path.
check_calls() {
    local -a pending=("$@") args
    local file i found
    wait_for_calls $#
    for file in "$work/calls"/*; do
        [ -e "$file" ] || continue
        mapfile -d '' args <"$file"
        found=
        if ((${#args[@]} == ${#lead[@]} + 1)) && [ "${args[*]:0:${#lead[@]}}" = "${lead[*]}" ]; then
            for i in "${!pending[@]}"; do
                if [ "${pending[i]}" = "${args[-1]}" ]; then
                    unset 'pending[i]'
                    found=yes
                    break
                fi
            done
        fi
        [ -n "$found" ] || fail "fernseal started with$(printf ' [%s]' "${args[@]}")"
    done
    for i in "${!pending[@]}"; do
        fail "fernseal never started with ${lead[*]} [${pending[i]}]"
    done
}

# Checks that the stub was started once, with the lead and all the PATHs.
check_one_call() {
    local -a args calls expected=("${lead[@]}" "$@")
    wait_for_calls 1
    calls=("$work/calls"/*)
    if ((${#calls[@]} != 1)) || [ ! -e "${calls[0]}" ]; then
        fail "fernseal not started exactly once"
        return
    fi
    mapfile -d '' args <"${calls[0]}"
    [ "$(printf '[%s]' "${args[@]}")" = "$(printf '[%s]' "${expected[@]}")" ] ||
        fail "fernseal started with$(printf ' [%s]' "${args[@]}")"
}

clear_calls() {
    rm -f "$work/calls"/*
}

# How the path reaches fernseal: relative to the folder for Nautilus.
as_passed() {
    if [ "$menu" = nautilus ]; then
        printf '%s' "${1##*/}"
    else
        printf '%s' "$1"
    fi
}

# shellcheck disable=SC2016 # the third name holds $ and ` literally
names=(
    "it's a \"quoted\" name.txt"
    "-starts with a dash"
    'dollar $HOME, backtick `id`, back\slash and 100% percent.txt'
)
selection=()
for name in "${names[@]}"; do
    : >"$work/files/$name"
    selection+=("$work/files/$name")
done

for path in "${selection[@]}"; do
    clear_calls
    if offered 1; then
        activate "$path"
        check_calls "$(as_passed "$path")"
    else
        fail "not offered for one file"
    fi
done

# Several files selected: no menu may suggest that all of them were handled.
clear_calls
case $menu in
nautilus)
    # The whole selection goes to fernseal, which refuses it; a folder too.
    activate "${selection[@]}"
    check_one_call "${names[@]}"

    clear_calls
    mkdir "$work/files/a folder"
    activate "$work/files/a folder"
    check_one_call "a folder"
    ;;
open-with)
    # One window for each file, each told its own file.
    activate "${selection[@]}"
    check_calls "${selection[@]}"

    # Started from the application menu, without a file: fernseal gets no
    # path at all, and asks for one.
    clear_calls
    activate
    wait_for_calls 1
    set -- "$work/calls"/*
    if [ $# -ne 1 ] || [ ! -e "$1" ]; then
        fail "started without a file, fernseal started $# times"
    else
        mapfile -d '' args <"$1"
        [ "${args[*]}" = -- ] || fail "started without a file, fernseal got$(printf ' [%s]' "${args[@]}")"
    fi
    ;;
*)
    ! offered ${#selection[@]} || fail "offered for ${#selection[@]} files"
    ;;
esac

exit $((failures > 0))
