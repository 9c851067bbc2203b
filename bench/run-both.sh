#!/bin/sh
# make bench: runs bench.exe of the 32-bit build in a win32 Wine prefix and of
# the 64-bit build in a win64 one, then prints the larger of the two capture
# ratios as the last line.
# Usage: bench/run-both.sh BUILD_DIR
set -eu
build=$1
headline="capture/floor 1280x720 median ratio"
for bits in 32 64; do
    log="$build/bench-$bits.txt"
    WINEARCH="win$bits" tools/with-wine-prefix.sh wine "$build/win$bits/bin/bench.exe" | tee "$log"
    grep -q "^$headline ($bits-bit): " "$log" || { echo "bench: the $bits-bit run gave no ratio" >&2; exit 1; }
done
awk -v headline="$headline" 'index($0, headline " (") == 1 && ($NF + 0 > max + 0 || max == "") { max = $NF }
    END { printf "%s: %s\n", headline, max }' "$build/bench-32.txt" "$build/bench-64.txt"
