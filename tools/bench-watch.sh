#!/bin/sh
# The rate of vexa watch when 60 frames a second are asked: vexa-sim serves
# a display of SIZE (default 1280x720) from a fresh install directory and
# vexa writes 240 frames. Usage: tools/bench-watch.sh BIN [SIZE] (BIN: the
# folder holding vexa.exe, vexa-sim.exe and the DLL); run it inside
# tools/with-wine-prefix.sh, under taskset to limit the processors.
set -u
bin=${1:?usage: tools/bench-watch.sh BIN [SIZE]}
size=${2:-1280x720}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install=$work/install
wine "$bin/vexa-sim.exe" --install "$install" --size "$size" >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do
    grep -q "vexa-sim: serving" "$work/sim.log" && break
    sleep 0.1
done
wine "$bin/vexa.exe" --install "$install" --quiet watch --fps 60 --count 240 -o "$work/frames" \
    >"$work/watch.out" 2>"$work/watch.err"
code=$?
wine "$bin/vexa-sim.exe" --stop --install "$install" >/dev/null 2>&1 || kill "$sim" 2>/dev/null
wait "$sim"
processors=$(nproc)
if [ $code -ne 0 ]; then
    echo "watch $size at 60 fps asked: vexa failed (exit code $code)"
    cat "$work/watch.err"
    exit 1
fi
# "vexa: watched display 0: 240 frames in 4.01 s (59.8 fps)"
sed -n "s/^vexa: watched display 0: \(.*\)$/watch $size, 60 fps asked, $processors processors: \1/p" "$work/watch.out"
grep -v "fixme" "$work/watch.err" || true
