#!/bin/sh
# Runs every fuzz target built in BUILD_DIR (the programs named
# <target>_fuzz) for SECONDS each, starting from its seeds in
# tests/fuzz/seeds/<target>/. The corpus grows in
# BUILD_DIR/corpus/<target>/; an input that breaks a target is kept in
# BUILD_DIR/crashes/<target>/ and its log in BUILD_DIR/logs/<target>.log.
# The last line counts the targets: "N passed, M failed".
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS
set -u
build=$1
seconds=$2
seeds=$(dirname "$0")/seeds
passed=0
failed=0
for program in "$build"/*_fuzz; do
    target=$(basename "$program" _fuzz)
    corpus="$build/corpus/$target"
    crashes="$build/crashes/$target"
    log="$build/logs/$target.log"
    mkdir -p "$corpus" "$crashes" "$build/logs"
    if "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$crashes/" "$corpus" "$seeds/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
        echo "$target: passed, ${runs:-?} runs in $seconds s, corpus $(ls "$corpus" | wc -l) inputs"
        passed=$((passed + 1))
    else
        echo "$target: FAILED; the input is in $crashes/, the log in $log:"
        grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$log" | sed 's/^/    /'
        failed=$((failed + 1))
    fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
