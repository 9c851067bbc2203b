#!/bin/bash
# Runs every suite of `make test` in turn, each to its end even when an
# earlier one failed, and ends with one line that counts the whole run:
#   tests: native 120/120, ..., package 41/41: 530 passed, 0 failed
# Usage: tools/run-tests.sh BUILD MAKE (from make test, after the builds).
# Exits non-zero when any test failed or a suite could not be counted.
set -u
build=${1:?usage: tools/run-tests.sh BUILD MAKE}
make_command=${2:-make}
logs=$build/test-logs
mkdir -p "$logs"

summary=""
total_passed=0
total_failed=0

# count SUITE PASSED FAILED: adds one suite's figures to the tally.
count() {
    summary="$summary${summary:+, }$1 $2/$(($2 + $3))"
    total_passed=$((total_passed + $2))
    total_failed=$((total_failed + $3))
}

# run SUITE KIND COMMAND...: runs the suite with its output shown and kept,
# then reads its figures by KIND: ctest's "... tests failed out of N",
# pytest's "N passed, M failed" or the package test's ok/FAILED lines. A suite
# that ends badly without figures counts as one failure.
run() {
    suite=$1
    kind=$2
    shift 2
    log=$logs/$suite.log
    echo "== $suite: $*"
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    passed=""
    failed=""
    case $kind in
        ctest)
            line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
            if [ -n "$line" ]; then
                failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/')
                passed=$(($(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/') - failed))
            fi
            ;;
        pytest)
            line=$(grep -E '[0-9]+ (passed|failed|errors?)' "$log" | grep -E ' in [0-9.]+s' | tail -n 1)
            if [ -n "$line" ]; then
                passed=$(echo "$line" | grep -oE '[0-9]+ passed' | grep -oE '[0-9]+')
                passed=${passed:-0}
                failed=0
                for figure in $(echo "$line" | grep -oE '[0-9]+ (failed|errors?)' | grep -oE '^[0-9]+'); do
                    failed=$((failed + figure))
                done
            fi
            ;;
        checks)
            passed=$(grep -cE '^[a-z]+: .*: ok$' "$log")
            failed=$(grep -cE '^[a-z]+: .*: FAILED$' "$log")
            ;;
    esac
    if [ -z "$passed" ] || { [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; }; then
        count "$suite" "${passed:-0}" $((${failed:-0} + 1))
        echo "== $suite ended with status $status before all its tests were counted"
    else
        count "$suite" "$passed" "$failed"
    fi
}

run native ctest ctest --test-dir "$build/native" --output-on-failure
run native-tsan ctest ctest --test-dir "$build/native-tsan" --output-on-failure
run win32 ctest env WINEARCH=win32 tools/with-wine-prefix.sh ctest --test-dir "$build/win32" --output-on-failure -j 2
run win64 ctest env WINEARCH=win64 tools/with-wine-prefix.sh ctest --test-dir "$build/win64" --output-on-failure -j 2
run python pytest "$make_command" --no-print-directory python-test
run package checks "$make_command" --no-print-directory package-test

echo "tests: $summary: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
