#!/bin/sh
# Checks (or, with --fix, applies) the layout that .clang-format gives every
# C and C++ file the project tracks. Unformatted code fails the check.
set -e
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
    # shellcheck disable=SC2086
    clang-format -i $files
    exit 0
fi
# shellcheck disable=SC2086
if ! clang-format --dry-run --Werror $files 2>/dev/null; then
    # shellcheck disable=SC2086
    clang-format --dry-run $files 2>&1 | grep 'warning:' | sed 's/:[0-9]*:[0-9]*: warning:.*//' | sort -u |
        sed 's/^/check-format: not formatted: /' >&2
    echo "check-format: run tools/check-format.sh --fix" >&2
    exit 1
fi
