#!/bin/sh
# Runs a command with a Wine prefix of its own under a temporary folder, then
# stops that prefix's wineserver and removes the folder.
set -u
prefix_root=$(mktemp -d "${TMPDIR:-/tmp}/vesperline-wine.XXXXXX")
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
