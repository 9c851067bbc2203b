# Wraps the CMake builds: the cross builds of vesperline_32.dll and
# vesperline_64.dll with their Windows tests (run under Wine, each in a prefix
# of its own bitness), and the native build of the platform-free code with its
# unit tests under AddressSanitizer and UBSan; and makes the package that
# `make dist` hands out.
BUILD ?= build
NATIVE := $(BUILD)/native
WIN32 := $(BUILD)/win32
WIN64 := $(BUILD)/win64
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
VERSION := $(shell sed -n 's/^project.vesperline VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DIST := $(BUILD)/dist
PACKAGE := vesperline-$(VERSION)
# The bitnesses in the package, by its folder names.
PACKAGE_ARCHES := x86 x64

# A build folder is configured once, with its toolchain, by Ninja; later
# builds rerun CMake by themselves when a build file changes. A folder that
# another generator made is made anew.
configure = [ -f $(1)/build.ninja ] || { rm -rf $(1) && cmake -S . -B $(1) -G Ninja $(2) >/dev/null; }

.PHONY: all deps build-deps bench-deps search-bench native native-tsan win32 win64 test package-test python-test python-stage python-bench demo bench dist clean

all: native win32 win64

# Every target but the demo installs, before any folder is configured, all
# that a step of `make test` needs; the demo only what the builds need.
deps:
	@tools/install-deps.sh

build-deps:
	@tools/install-deps.sh build

bench-deps:
	@tools/install-deps.sh bench

native: deps
	@$(call configure,$(NATIVE),-DCMAKE_BUILD_TYPE=Debug)
	@cmake --build $(NATIVE) -j $(JOBS)

WIN32_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# vexa's libjpeg-turbo and zstd, made for each cross toolchain from Debian's
# sources (fetched once into $(THIRD_PARTY)/sources) before its build folder
# is configured; again only when they change.
THIRD_PARTY := $(BUILD)/third-party
third_party = JOBS=$(JOBS) tools/build-third-party.sh $(THIRD_PARTY) $(1)

win32: deps
	@$(call third_party,i686)
	@$(call configure,$(WIN32),$(WIN32_OPTIONS))
	@cmake --build $(WIN32) -j $(JOBS)

win64: deps
	@$(call third_party,x86_64)
	@$(call configure,$(WIN64),-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
		-DVESPERLINE_OTHER_BIN=$(abspath $(WIN32))/bin)
	@cmake --build $(WIN64) -j $(JOBS)

# The registry's tests, the multi-threaded ones among them, under
# ThreadSanitizer in a build folder of their own.
TSAN := $(BUILD)/native-tsan
native-tsan: deps
	@$(call configure,$(TSAN),-DCMAKE_BUILD_TYPE=Debug -DVESPERLINE_TSAN=ON)
	@cmake --build $(TSAN) -j $(JOBS)

# Every suite runs, also after one fails; the last line counts the whole run.
test: native native-tsan win32 win64
	@tools/run-tests.sh $(BUILD) $(MAKE)

# The Python package (python/): its tests run with pytest on the machine's own
# Python, the one that Debian's python3-* packages serve (another python3 that
# comes first on the PATH may lack them), against test libraries that stand
# in for the DLL: Linux builds of tests/python/fake_vesperline.c, with and
# without the call deadline. The package is laid out with its version first.
PYTHON := /usr/bin/python3
PYBUILD := $(BUILD)/python
TEST_LIBRARIES := $(PYBUILD)/fake_vesperline.so $(PYBUILD)/fake_vesperline_no_timeout.so
# The public header gives the test library the DLL's declarations and
# structures; its calling convention means nothing on Linux.
TEST_LIBRARY_FLAGS := -shared -fPIC -O2 -pthread -Wall -Wextra -Werror -Iinclude -D__cdecl=

$(PYBUILD)/fake_vesperline.so: tests/python/fake_vesperline.c include/vesperline.h | deps
	@mkdir -p $(@D)
	cc $(TEST_LIBRARY_FLAGS) -o $@ $<

$(PYBUILD)/fake_vesperline_no_timeout.so: tests/python/fake_vesperline.c include/vesperline.h | deps
	@mkdir -p $(@D)
	cc $(TEST_LIBRARY_FLAGS) -DFAKE_NO_CALL_TIMEOUT -o $@ $<

python-stage: deps
	@$(PYTHON) python/build_dist.py stage $(PYBUILD)/stage --version $(VERSION)

# Each test has 120 seconds at most; PYTEST_FLAGS adds to pytest's options.
python-test: python-stage $(TEST_LIBRARIES)
	cd tests/python && PYTHONPATH=$(abspath $(PYBUILD)/stage) VESPERLINE_TEST_LIBRARIES=$(abspath $(PYBUILD)) \
		$(PYTHON) -m pytest -p no:cacheprovider --timeout 120 -q $(PYTEST_FLAGS) .

# The package's own cost over a raw ctypes call, against the test library.
python-bench: python-stage $(TEST_LIBRARIES)
	PYTHONPATH=$(abspath $(PYBUILD)/stage) $(PYTHON) bench/python_bench.py $(PYBUILD)/fake_vesperline.so

# The package as a user gets it: its layout, the MSVC import libraries linked
# by lld-link, a CMake consumer built with find_package, for both bitnesses (a
# 64-bit prefix runs both), and the Python package's wheels and sdist.
package-test: dist
	WINEARCH=win64 tools/with-wine-prefix.sh $(PYTHON) tests/package/package_test.py $(DIST)/$(PACKAGE) $(PACKAGE_ARCHES)

demo: build-deps
	@$(call third_party,i686)
	@$(call configure,$(WIN32),$(WIN32_OPTIONS))
	@cmake --build $(WIN32) -j $(JOBS) --target vesperline vexa vexa-sim
	tools/with-wine-prefix.sh tools/demo.sh $(WIN32)/bin

# The image search against OpenCV's matchTemplate on the same frames: the
# portable search built natively, optimised and without the sanitizers.
SEARCH_BENCH := $(BUILD)/search-bench
search-bench: bench-deps
	@$(call configure,$(SEARCH_BENCH),-DCMAKE_BUILD_TYPE=Release -DVESPERLINE_SANITIZE=OFF)
	@cmake --build $(SEARCH_BENCH) -j $(JOBS) --target search_bench
	$(PYTHON) bench/search_bench.py $(SEARCH_BENCH)/search_bench

# The image search's figures, the Python package's, the watch rate and vexa serve's first: the
# last line is the headline capture ratio.
bench: bench-deps win32 win64
	@$(MAKE) --no-print-directory search-bench
	@$(MAKE) --no-print-directory python-bench
	tools/with-wine-prefix.sh tools/bench-watch.sh $(WIN32)/bin
	tools/with-wine-prefix.sh tools/bench-watch.sh $(WIN32)/bin 1920x1080
	tools/with-wine-prefix.sh $(PYTHON) bench/serve_bench.py $(WIN32)/bin
	tools/with-wine-prefix.sh $(PYTHON) bench/page_bench.py $(WIN32)/bin
	bench/run-both.sh $(BUILD)

# build/dist/vesperline-VERSION/ and the same tree zipped, from the install
# rules of each build, with the MSVC import library that only the package has;
# beside them the Python package's two wheels (each with the DLL of its
# bitness, also in the tree's python/), its sdist and the wheel of both DLLs that
# pip installs anywhere.
dist: deps win32 win64
	@cmake --build $(WIN32) --target vesperline_msvc_import_library
	@cmake --build $(WIN64) --target vesperline_msvc_import_library
	@rm -rf $(DIST)
	@cmake --install $(WIN32) --prefix $(DIST)/$(PACKAGE) --strip >/dev/null
	@cmake --install $(WIN64) --prefix $(DIST)/$(PACKAGE) --strip >/dev/null
	@$(PYTHON) python/build_dist.py dist $(DIST) --version $(VERSION) --readme docs/python.md \
		--dll32 $(DIST)/$(PACKAGE)/x86/bin/vesperline_32.dll --dll64 $(DIST)/$(PACKAGE)/x64/bin/vesperline_64.dll
	@mkdir -p $(DIST)/$(PACKAGE)/python
	@cp $(DIST)/$(PACKAGE)-py3-none-*.whl $(DIST)/$(PACKAGE).tar.gz $(DIST)/$(PACKAGE)/python/
	@cp docs/python.md $(DIST)/$(PACKAGE)/python/README.md
	@cd $(DIST) && cmake -E tar cf $(PACKAGE)-windows.zip --format=zip $(PACKAGE)
	@echo "dist: $(DIST)/$(PACKAGE)-windows.zip"

clean:
	rm -rf $(BUILD)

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

# make soak: three clients of 8 threads over 4 vexa-sim instances for
# SOAK_SECONDS, one of them hanging, dying and coming back at another size
# every SOAK_CYCLE seconds, every answer checked; the last line is the tally.
# make soak64 runs the 64-bit build's.
SOAK_SECONDS ?= 600
SOAK_CYCLE ?= 30
.PHONY: soak soak64
soak: win32
	tools/with-wine-prefix.sh wine $(WIN32)/bin/soak.exe $(SOAK_SECONDS) --cycle $(SOAK_CYCLE)

soak64: win64
	WINEARCH=win64 tools/with-wine-prefix.sh wine $(WIN64)/bin/soak.exe $(SOAK_SECONDS) --cycle $(SOAK_CYCLE)
