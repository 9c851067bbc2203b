#!/bin/sh
# The scripted demo: starts vexa-sim on a fresh install directory under
# build/demo, drives it through vesperline_32.dll with vexa, captures
# build/demo/frame.png, then stops the simulator and the Wine prefix.
# Usage: tools/demo.sh BIN (the folder holding vexa.exe, vexa-sim.exe and
# the DLL); run it inside tools/with-wine-prefix.sh.
set -u
bin=${1:?usage: tools/demo.sh BIN}
demo=build/demo
install=$demo/install
log=$demo/sim.log
step_out=$demo/step.out
step=0
failures=0
shown=0
sim=""

rm -rf "$demo"
mkdir -p "$demo"

begin() {
    step=$((step + 1))
    printf '[%d] %s\n' "$step" "$*"
}

# Lines the simulator printed since the last step.
show_simulator() {
    total=$(wc -l <"$log")
    if [ "$total" -gt "$shown" ]; then
        sed -n "$((shown + 1)),${total}p" "$log" | sed 's/^/       sim: /'
        shown=$total
    fi
}

# Prints the step's output and its result; $1 is its exit code.
end() {
    sed 's/^/       /' "$step_out"
    show_simulator
    if [ "$1" -eq 0 ]; then
        echo "       -> ok"
    else
        echo "       -> FAILED (exit code $1)"
        failures=$((failures + 1))
    fi
}

vexa() {
    begin "vexa $*"
    wine "$bin/vexa.exe" --install "$install" "$@" >"$step_out" 2>&1
    end $?
}

stop_simulator() {
    [ -n "$sim" ] || return 0
    wine "$bin/vexa-sim.exe" --stop --install "$install" >"$step_out" 2>&1
    code=$?
    [ "$code" -eq 0 ] || kill "$sim" 2>/dev/null
    wait "$sim"
    sim=""
    return $code
}
trap 'stop_simulator >/dev/null 2>&1' EXIT
trap 'exit 130' INT TERM

echo "vexa demo: the simulated emulator driven through vesperline_32.dll under Wine;"
echo "each vexa run connects to instance 0, does one thing and disconnects"
begin "start vexa-sim --install $install --size 360x640"
wine "$bin/vexa-sim.exe" --install "$install" --size 360x640 >"$log" 2>&1 &
sim=$!
tries=0
until grep -q '^vexa-sim: serving' "$log" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$sim" 2>/dev/null; then
        : >"$step_out"
        end 1
        exit 1
    fi
    sleep 0.1
done
: >"$step_out"
end 0

vexa display-id com.example.app
vexa finger down 1 90 480
vexa finger down 2 270 480
vexa finger up 1
vexa finger up 2
vexa swipe 60 600 300 600 --ms 200
vexa long-press 180 560 --ms 300
vexa pinch 180 320 40 120 --ms 300
vexa key press enter
vexa text "hello vexa"
vexa tap 180 300
vexa finger down 3 270 420
vexa capture -o "$demo/frame.png"
vexa finger up 3

begin "stop vexa-sim"
stop_simulator
code=$?
end $code

echo "[done] stopping the Wine prefix"
wineserver -k >/dev/null 2>&1 || true

if [ "$failures" -ne 0 ]; then
    echo "vexa demo: $failures step(s) failed"
    exit 1
fi
echo "vexa demo: every step passed; the frame is $demo/frame.png (green: the tap at 180,300; red: finger 3, held)"
