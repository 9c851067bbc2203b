# Wraps the CMake builds: the cross builds of vesperline_32.dll and
# vesperline_64.dll with their Windows tests (run under Wine, each in a prefix
# of its own bitness), and the native build of the platform-free code with its
# unit tests under AddressSanitizer and UBSan.
BUILD ?= build
NATIVE := $(BUILD)/native
WIN32 := $(BUILD)/win32
WIN64 := $(BUILD)/win64
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps native win32 win64 test demo bench clean

all: native win32 win64

deps:
	@tools/install-deps.sh

native: deps
	@cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(NATIVE) -j $(JOBS)

win32: deps
	@cmake -S . -B $(WIN32) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
	@cmake --build $(WIN32) -j $(JOBS)

win64: deps
	@cmake -S . -B $(WIN64) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
		-DVESPERLINE_OTHER_BIN=$(abspath $(WIN32))/bin >/dev/null
	@cmake --build $(WIN64) -j $(JOBS)

test: native win32 win64
	ctest --test-dir $(NATIVE) --output-on-failure
	WINEARCH=win32 tools/with-wine-prefix.sh ctest --test-dir $(WIN32) --output-on-failure -j 2
	WINEARCH=win64 tools/with-wine-prefix.sh ctest --test-dir $(WIN64) --output-on-failure -j 2

demo: win32
	tools/with-wine-prefix.sh tools/demo.sh $(WIN32)/bin

bench: win32 win64
	bench/run-both.sh $(BUILD)
	tools/with-wine-prefix.sh tools/bench-watch.sh $(WIN32)/bin

clean:
	rm -rf $(BUILD)
