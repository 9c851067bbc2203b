#!/bin/bash
# Runs every suite of `make test` in turn, each to its end even when an
# earlier one failed, and ends with one line that counts the whole run, each
# suite's passed of its test cases, then the totals:
#   tests: native 180/180, ..., package 41/41: 560 passed, 0 failed
# Usage: tools/run-tests.sh BUILD MAKE (from make test, after the builds).
# Each suite's output is kept in BUILD/test-logs/. Exits non-zero when a test
# failed or a suite could not be counted.
set -u
build=$(cd "${1:?usage: tools/run-tests.sh BUILD MAKE}" && pwd)
make_command=${2:-make}
logs=$build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

summary=""
total_passed=0
total_failed=0

# run SUITE KIND COMMAND...: runs the suite with its output shown and kept,
# then counts it (tools/count_tests.py KIND); a suite that cannot be counted,
# or that fails with no failure counted, adds one failure.
run() {
    suite=$1
    kind=$2
    shift 2
    echo "== $suite"
    "$@" 2>&1 | tee "$logs/$suite.log"
    status=${PIPESTATUS[0]}
    case $kind in
        ctest) figures=$(/usr/bin/python3 tools/count_tests.py ctest "$logs/$suite.xml" "$results") ;;
        pytest) figures=$(/usr/bin/python3 tools/count_tests.py pytest "$logs/$suite.xml") ;;
        checks) figures=$(/usr/bin/python3 tools/count_tests.py checks "$logs/$suite.log") ;;
    esac
    read -r passed failed <<<"${figures:-0 0}"
    if [ -z "$figures" ] || { [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; }; then
        failed=$((failed + 1))
        echo "== $suite ended with status $status and was not counted whole"
    fi
    summary="$summary${summary:+, }$suite $passed/$((passed + failed))"
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
}

# ctest_suite SUITE FOLDER [PREFIX...]: a ctest run of one build folder, its
# test programs' reports in FOLDER/test-results/.
ctest_suite() {
    suite=$1
    folder=$build/$2
    shift 2
    results=$folder/test-results
    rm -rf "$results"
    mkdir -p "$results"
    run "$suite" ctest "$@" ctest --test-dir "$folder" --output-on-failure --output-junit "$logs/$suite.xml" -j 2
}

ctest_suite native native
ctest_suite native-tsan native-tsan
# A Wine step whose prefix cannot be made usable ends at once with one line,
# wineboot's output kept beside the step's log.
ctest_suite win32 win32 env WINEARCH=win32 WINE_PREFIX_LOG="$logs/win32-wineboot.log" tools/with-wine-prefix.sh
ctest_suite win64 win64 env WINEARCH=win64 WINE_PREFIX_LOG="$logs/win64-wineboot.log" tools/with-wine-prefix.sh
run python pytest "$make_command" --no-print-directory python-test PYTEST_FLAGS="--junitxml=$logs/python.xml"
run package checks env WINE_PREFIX_LOG="$logs/package-wineboot.log" "$make_command" --no-print-directory package-test

echo "tests: $summary: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
