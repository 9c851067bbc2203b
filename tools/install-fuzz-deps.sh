#!/bin/sh
# Installs what make fuzz needs beyond make test: clang with its libFuzzer
# and sanitizer runtimes. Does nothing when clang already links a fuzz target.
set -e

probe_dir=$(mktemp -d "${TMPDIR:-/tmp}/vesperline-fuzz-probe.XXXXXX")
trap 'rm -rf "$probe_dir"' EXIT
probe() {
    command -v clang++ >/dev/null 2>&1 || return 1
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
        >"$probe_dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1
}
probe && exit 0

. "$(dirname "$0")/apt-install.sh"
apt_install install-fuzz-deps clang libclang-rt-14-dev
probe || { echo "install-fuzz-deps: clang still cannot build a fuzz target" >&2; exit 1; }
