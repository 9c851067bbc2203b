#!/bin/sh
# Runs the README's two commands, as written, on a brand-new minimal Debian 12:
# makes a `debootstrap --variant=minbase bookworm` chroot from this machine's
# own Debian mirror, clones the repository's committed HEAD into it, runs
# `./make.sh demo` then `./make.sh test` there as root, prints the time and
# last line of each, and removes the chroot. The logs stay in
# build/fresh-check/. Usage: tools/fresh-check.sh (as root, or through sudo).
# FRESH_ROOT names the folder to make the chroot in (a new one under /var/tmp
# by default); FRESH_MIRROR overrides the mirror.
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "fresh-check: run as root or install sudo" >&2; exit 1; }
    exec sudo FRESH_ROOT="${FRESH_ROOT:-}" FRESH_MIRROR="${FRESH_MIRROR:-}" "$0" "$@"
fi
if ! command -v debootstrap >/dev/null 2>&1; then
    . tools/apt-install.sh
    apt_install fresh-check debootstrap
fi

# The first Debian mirror that apt here serves bookworm from.
mirror=${FRESH_MIRROR:-}
if [ -z "$mirror" ]; then
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { uri = $2 } /^Suites:.*bookworm( |$)/ && uri ~ /debian\/?$/ { print uri; exit }')
fi
if [ -z "$mirror" ]; then
    mirror=$(sed -n 's/^deb \(http[^ ]*\) bookworm .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
fi
mirror=${mirror:-http://deb.debian.org/debian}

logs=$repo/build/fresh-check
rm -rf "$logs"
mkdir -p "$logs"
root=${FRESH_ROOT:-$(mktemp -d /var/tmp/vesperline-fresh.XXXXXX)}
# Only a new or empty folder is made into the chroot, as it is removed after.
mkdir -p "$root"
root=$(cd "$root" && pwd)
if [ "$root" = / ] || [ -n "$(ls -A "$root")" ]; then
    echo "fresh-check: $root is not empty; FRESH_ROOT must name a new or empty folder" >&2
    exit 2
fi

# Ends every process whose root is the chroot, unmounts what was mounted in
# it and removes it; the folder is removed only when nothing is mounted there.
cleanup() {
    for link in /proc/[0-9]*/root; do
        [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && kill -9 "$(basename "$(dirname "$link")")" 2>/dev/null
    done
    for point in dev/shm dev/pts dev sys proc; do
        mountpoint -q "$root/$point" 2>/dev/null && umount -l "$root/$point"
    done
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
        echo "fresh-check: $root still has mounts; left in place" >&2
    else
        rm -rf "$root"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "fresh-check: debootstrap --variant=minbase bookworm from $mirror into $root"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1; then
    tail -n 5 "$logs/debootstrap.log" >&2
    echo "fresh-check: debootstrap failed (build/fresh-check/debootstrap.log)" >&2
    exit 1
fi
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount -t devpts devpts "$root/dev/pts" -o newinstance,ptmxmode=0666
mount -t tmpfs tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone --quiet "$repo" "$root/root/vesperline"
echo "fresh-check: cloned $(git -C "$repo" rev-parse --short HEAD)"

# step NAME COMMAND: runs the README's command in the clone, as root with a
# plain environment, and prints its time and last line.
failed=0
step() {
    name=$1
    shift
    start=$(date +%s)
    status=0
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        sh -c "cd /root/vesperline && $*" >"$logs/$name.log" 2>&1 || status=$?
    seconds=$(($(date +%s) - start))
    echo "fresh-check: $* took $((seconds / 60)) min $((seconds % 60)) s, exit $status; its last line:"
    echo "    $(tail -n 1 "$logs/$name.log")"
    echo "fresh-check: $(chroot "$root" dpkg-query -f '.\n' -W | wc -l) packages installed after it"
    [ "$status" -eq 0 ] || failed=1
}
step demo ./make.sh demo
step test ./make.sh test
du -sh "$root" 2>/dev/null | sed 's/^/fresh-check: the chroot took /;s/\t.*//'
[ "$failed" -eq 0 ] && echo "fresh-check: both commands passed" || echo "fresh-check: FAILED (logs in build/fresh-check/)"
exit "$failed"
