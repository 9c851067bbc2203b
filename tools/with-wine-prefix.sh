#!/bin/sh
# Runs a command with a Wine prefix of its own under a temporary folder, then
# stops that prefix's wineserver and removes the folder. The command's
# temporary folder is in there too, and so is the folder that Wine makes
# under it for its server, which the server leaves behind when it ends.
set -u
prefix_root=$(mktemp -d "${TMPDIR:-/tmp}/vesperline-wine.XXXXXX")
export TMPDIR="$prefix_root"
export WINEPREFIX="$prefix_root/prefix"
export WINEARCH="${WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$prefix_root"
}
trap cleanup EXIT INT TERM
wineboot -i >/dev/null 2>&1 || true
"$@"
