#!/bin/sh
# Runs a command with a Wine prefix of its own under a temporary folder, then
# stops that prefix's wineserver and removes the folder. The command's
# temporary folder is in there too, and so is the folder that Wine makes
# under it for its server, which the server leaves behind when it ends.
#
# The prefix is checked before the command runs: `wineboot -i` must succeed
# and a program of each bitness that the prefix runs (Wine's own cmd.exe)
# must load and give back its exit code. A prefix that fails is made once
# more from nothing; a second failure ends here, status 125, with one line
# that says why. What wineboot printed is kept in WINE_PREFIX_LOG if that is
# set (a file name), else shown with the line.
set -u
prefix_root=$(mktemp -d "${TMPDIR:-/tmp}/vesperline-wine.XXXXXX")
export TMPDIR="$prefix_root"
export WINEPREFIX="$prefix_root/prefix"
export WINEARCH="${WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
boot_log="$prefix_root/wineboot.log"
stop_server() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
cleanup() {
    stop_server
    rm -rf "$prefix_root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# runs PROGRAM CODE: the program, one of Wine's own, ends with the code asked
# within a minute (in a broken prefix the loader may wait minutes for a boot);
# `got` is the status it ended with.
runs() {
    timeout -k 5 60 wine "$1" /c exit "$2" >>"$boot_log" 2>&1
    got=$?
    [ "$got" -eq "$2" ]
}

# make_prefix: a new prefix, checked; on failure `why` says what failed.
make_prefix() {
    stop_server
    rm -rf "$WINEPREFIX"
    timeout -k 5 300 wineboot -i >>"$boot_log" 2>&1
    status=$?
    if [ "$status" -eq 124 ]; then
        why="wineboot -i did not end within 300 s"
        return 1
    elif [ "$status" -ne 0 ]; then
        why="wineboot -i ended with status $status"
        return 1
    fi
    # The loader of the first program in a new prefix boots it in a process of
    # its own and waits for that boot a bounded time only: wineboot may come
    # back with the prefix half made. Every process of the prefix has ended,
    # the boot among them, once its server has.
    if ! timeout -k 5 300 wineserver -w >>"$boot_log" 2>&1; then
        why="the prefix's first boot did not end within 300 s"
        return 1
    fi
    case $WINEARCH in
        win64) programs="C:\\windows\\system32\\cmd.exe:64 C:\\windows\\syswow64\\cmd.exe:32" ;;
        *) programs="C:\\windows\\system32\\cmd.exe:32" ;;
    esac
    for entry in $programs; do
        if ! runs "${entry%:*}" 7; then
            why="a ${entry##*:}-bit program does not run in it (status $got; $(grep -m 1 -o 'could not load [^,]*' "$boot_log" || echo "no loader message"))"
            return 1
        fi
    done
    return 0
}

why=""
if ! make_prefix; then
    first=$why
    echo "with-wine-prefix: the new $WINEARCH prefix is not usable ($first); making it once more" >&2
    if ! make_prefix; then
        if [ -n "${WINE_PREFIX_LOG:-}" ]; then
            cp "$boot_log" "$WINE_PREFIX_LOG" 2>/dev/null
            where="wineboot's output in $WINE_PREFIX_LOG"
        else
            tail -n 20 "$boot_log" >&2
            where="wineboot's output above"
        fi
        echo "with-wine-prefix: no usable $WINEARCH Wine prefix after two tries: $first, then $why ($where)" >&2
        exit 125
    fi
fi
"$@"
