#!/bin/bash
# Runs the Windows tests that compare counts or times many times in a row, in
# three settings: the machine as it is, the tests pinned to two processors
# (taskset -c 0,1), and the machine busy with a parallel build of the native
# folder, looping; the two bitnesses side by side. A test that holds only on
# a quiet machine shows here.
# Usage: tools/repeat-timing-tests.sh [RUNS] [BITS...]   (default: 20 runs, 32 64);
# SETTINGS="as-is pinned busy" (the default) chooses the settings.
# after `make win32 win64`; prints one line per setting, bitness and program,
# then the total, and exits non-zero when any run failed. Each failed run's
# output is kept in build/repeat-logs/.
set -u
cd "$(dirname "$0")/.."
runs=${1:-20}
shift || true
bitnesses=${*:-32 64}
logs=build/repeat-logs
rm -rf "$logs"
mkdir -p "$logs"

# program: the gtest filter of its tests that compare counts or times.
timing_tests=(
    "frame_integrity_test:*Fair*:*Killed*:*Holder*:*Stale*:*BoundedTime*:*FaultInTheCallersBuffer*"
    "call_deadline_test:*"
    "turn_peers_test:*"
    "hung_instance_test:*"
    "gesture_test:*"
    "caller_fault_test:*Callback*"
    "region_capture_test:RegionWait.*"
    "resolve_test:*NameNoInstallDirectory*"
    "late_service_tests:*"
    "misbehaving_emulator_tests:HungService.*"
    "cpp_api_tests:*"
)

busy_pid=""
start_busy() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/vesperline-busy.XXXXXX")
    cmake -S . -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
    (while :; do ninja -C "$scratch" -t clean >/dev/null; nice -n 0 ninja -C "$scratch" -j "$(nproc)" >/dev/null 2>&1; done) &
    busy_pid=$!
}
stop_busy() {
    if [ -n "$busy_pid" ]; then
        kill "$busy_pid" 2>/dev/null
        pkill -f "$scratch" 2>/dev/null
        wait "$busy_pid" 2>/dev/null
        rm -rf "$scratch"
    fi
    busy_pid=""
}
trap stop_busy EXIT

failed_total=0
ran_total=0
for setting in ${SETTINGS:-as-is pinned busy}; do
    prefix_command=()
    [ "$setting" = pinned ] && prefix_command=(taskset -c 0,1)
    [ "$setting" = busy ] && { start_busy; sleep 20; }
    # The bitnesses side by side, each in a prefix of its own.
    for bits in $bitnesses; do
        bin=build/win$bits/bin
        # One prefix for every run of this setting and bitness.
        WINEARCH=win$bits tools/with-wine-prefix.sh bash -c '
            for entry in "${@:4}"; do
                program=${entry%%:*} filter=${entry#*:} failed=0
                for run in $(seq "$2"); do
                    log="$3/$1-win'"$bits"'-$program-$run.log"
                    if ! timeout 600 '"${prefix_command[*]:-}"' wine "'"$bin"'/$program.exe" --gtest_filter="$filter" >"$log" 2>&1; then
                        failed=$((failed + 1))
                    else
                        rm -f "$log"
                    fi
                done
                echo "repeat: $1 win'"$bits"' $program: $failed of $2 runs failed"
            done' repeat "$setting" "$runs" "$logs" "${timing_tests[@]}" | tee -a "$logs/summary.txt" &
    done
    wait $(jobs -p | grep -vx "${busy_pid:-none}")
    [ "$setting" = busy ] && stop_busy
done
ran_total=$(grep -c '^repeat:' "$logs/summary.txt")
failed_total=$(awk '/^repeat:/ { s += $(NF-4) } END { print s + 0 }' "$logs/summary.txt")
echo "repeat-timing-tests: $ran_total program settings of $runs runs each, $failed_total failed runs"
[ "$failed_total" -eq 0 ]
