# Wraps the two CMake builds: the cross build of vesperline_32.dll with its
# Windows tests (run under Wine), and the native build of the platform-free
# code with its unit tests under AddressSanitizer and UBSan.
BUILD ?= build
NATIVE := $(BUILD)/native
WIN32 := $(BUILD)/win32
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps native win32 test demo bench clean

all: native win32

deps:
	@tools/install-deps.sh

native: deps
	@cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(NATIVE) -j $(JOBS)

win32: deps
	@cmake -S . -B $(WIN32) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
	@cmake --build $(WIN32) -j $(JOBS)

test: native win32
	ctest --test-dir $(NATIVE) --output-on-failure
	tools/with-wine-prefix.sh ctest --test-dir $(WIN32) --output-on-failure -j 2

demo: win32
	tools/with-wine-prefix.sh tools/demo.sh $(WIN32)/bin

bench: win32
	tools/with-wine-prefix.sh wine $(WIN32)/bin/bench.exe

clean:
	rm -rf $(BUILD)

# The registry's tests, the multi-threaded ones among them, under
# ThreadSanitizer in a build folder of their own; part of make test.
TSAN := $(BUILD)/native-tsan
.PHONY: native-tsan
native-tsan: deps
	@cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DVESPERLINE_TSAN=ON >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)
	ctest --test-dir $(TSAN) --output-on-failure
test: native-tsan

# make fuzz: libFuzzer targets over the parsers and builders, built with clang
# in a folder of their own; each runs FUZZ_SECONDS from its seeds.
FUZZ := $(BUILD)/fuzz
FUZZ_SECONDS ?= 30
.PHONY: fuzz
fuzz: deps
	@tools/install-fuzz-deps.sh
	@cmake -S tests/fuzz -B $(FUZZ) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS)
	@tests/fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

# make soak: 8 threads and a random disconnector over 4 vexa-sim instances for
# SOAK_SECONDS, every answer checked; the last line is the tally.
SOAK_SECONDS ?= 60
.PHONY: soak
soak: win32
	tools/with-wine-prefix.sh wine $(WIN32)/bin/soak.exe $(SOAK_SECONDS)
