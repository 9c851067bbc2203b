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

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "install-fuzz-deps: clang cannot build a fuzz target; run as root or install sudo" >&2
    exit 1
fi
echo "install-fuzz-deps: installing clang libclang-rt-14-dev"
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -qq
$as_root apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
probe || { echo "install-fuzz-deps: clang still cannot build a fuzz target" >&2; exit 1; }
