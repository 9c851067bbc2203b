#!/bin/sh
# Installs with apt what a fresh Debian machine lacks, in one of two sets:
#   tools/install-deps.sh build   what the builds and the demo need: make,
#       cmake, Ninja, g++, the mingw-w64 cross compilers and their zlib, Wine
#       for 32- and 64-bit programs, GoogleTest, stb, python3 (every build
#       folder is configured with them), and Boost's headers (Asio, Beast)
#       and nlohmann's JSON, with which vexa serve is built, and what
#       tools/build-third-party.sh needs to make libjpeg-turbo and zstd for
#       vexa from Debian's source packages: a deb-src entry beside the deb
#       entries of this release (written when apt serves no sources),
#       dpkg-dev to unpack them and nasm for libjpeg-turbo's SIMD;
#   tools/install-deps.sh         the build set and everything a step of
#       `make test` runs besides: pefile, clang-format, the Python package's
#       tools, the X server, pointer driver and screenshot tool of the tests of
#       vexa view, curl and headless Chromium with Selenium for vexa serve's
#       examples and page, nginx, openssl and Prometheus for vexa serve
#       behind a TLS proxy and scraped, zstd's command line that decodes
#       its frames, and the LLVM tools of the package;
#   tools/install-deps.sh bench   the test set and OpenCV's Python module,
#       which `make bench` times the image search against.
# Does nothing when everything is present. It needs only the shell and apt.
set -e

set_name=${1:-test}
case "$set_name" in
    build | test | bench) ;;
    *) echo "usage: tools/install-deps.sh [build | bench]" >&2; exit 2 ;;
esac

missing=""
command -v make >/dev/null 2>&1 || missing="$missing make"
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v ninja >/dev/null 2>&1 || missing="$missing ninja-build"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || missing="$missing g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools"
command -v i686-w64-mingw32-objdump >/dev/null 2>&1 || missing="$missing binutils-mingw-w64-i686"
command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 || missing="$missing binutils-mingw-w64-x86-64"
[ -f /usr/x86_64-w64-mingw32/lib/libz.a ] && [ -f /usr/i686-w64-mingw32/lib/libz.a ] || missing="$missing libz-mingw-w64-dev"
command -v wine >/dev/null 2>&1 || missing="$missing wine"
dpkg -s wine32:i386 >/dev/null 2>&1 || missing="$missing wine32:i386"
dpkg -s wine64 >/dev/null 2>&1 || missing="$missing wine64"
[ -f /usr/src/googletest/CMakeLists.txt ] || missing="$missing googletest"
[ -f /usr/include/stb/stb_image.h ] || missing="$missing libstb-dev"
[ -x /usr/bin/python3 ] || missing="$missing python3"
# vexa serve's HTTP and JSON, header-only, built by the mingw-w64 compilers.
[ -f /usr/include/boost/beast.hpp ] || missing="$missing libboost1.81-dev"
[ -f /usr/include/nlohmann/json.hpp ] || missing="$missing nlohmann-json3-dev"
# vexa's JPEG and zstd encoders, made from Debian's sources by
# tools/build-third-party.sh: apt-get source needs dpkg-dev to unpack them,
# and the index of the sources, which a deb-src entry brings.
command -v nasm >/dev/null 2>&1 || missing="$missing nasm"
command -v dpkg-source >/dev/null 2>&1 || missing="$missing dpkg-dev"
sources=""
apt-cache showsrc libjpeg-turbo >/dev/null 2>&1 && apt-cache showsrc libzstd >/dev/null 2>&1 || sources=missing

if [ "$set_name" != build ]; then
    # clang-format, which the check of the code's layout runs.
    command -v clang-format >/dev/null 2>&1 || missing="$missing clang-format"
    # pefile, with which the test of the DLL's tables reads them.
    /usr/bin/python3 -c "import pefile" >/dev/null 2>&1 || missing="$missing python3-pefile"
    # The Python package: pytest (with a time limit per test) for its tests,
    # mypy for its type hints, NumPy for its NumPy view, setuptools, wheel and
    # build for its wheels and sdist, pip to install a wheel in a test and
    # twine to check their metadata.
    for package in python3-numpy python3-pytest python3-pytest-timeout mypy python3-setuptools python3-wheel \
        python3-build python3-pip twine; do
        dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
    done
    # vexa view's tests: a Wine window on an X server of their own (Xvfb),
    # clicked and dragged by xdotool and photographed by ImageMagick's import.
    command -v Xvfb >/dev/null 2>&1 || missing="$missing xvfb"
    command -v xdotool >/dev/null 2>&1 || missing="$missing xdotool"
    command -v import >/dev/null 2>&1 || missing="$missing imagemagick"
    # docs/serve.md's examples, run as written by the remote client's test.
    command -v curl >/dev/null 2>&1 || missing="$missing curl"
    # vexa serve's zstd frames, decoded by the serve test.
    command -v zstd >/dev/null 2>&1 || missing="$missing zstd"
    # vexa serve's page test: Debian's Chromium, headless, driven by Selenium
    # through chromium-driver.
    command -v chromium >/dev/null 2>&1 || missing="$missing chromium"
    command -v chromedriver >/dev/null 2>&1 || missing="$missing chromium-driver"
    dpkg -s python3-selenium >/dev/null 2>&1 || missing="$missing python3-selenium"
    # vexa serve behind a proxy: Debian's nginx terminating TLS with a
    # certificate that openssl makes; and scraped by Prometheus, whose
    # promtool checks the text of /metrics.
    command -v nginx >/dev/null 2>&1 || missing="$missing nginx"
    command -v openssl >/dev/null 2>&1 || missing="$missing openssl"
    command -v prometheus >/dev/null 2>&1 || missing="$missing prometheus"
    # The package's MSVC import libraries and their test: llvm-dlltool and
    # llvm-nm, clang for an MSVC-style client, lld-link to link it.
    command -v llvm-dlltool >/dev/null 2>&1 || missing="$missing llvm"
    command -v clang >/dev/null 2>&1 || missing="$missing clang"
    command -v lld-link >/dev/null 2>&1 || missing="$missing lld"
fi

if [ "$set_name" = bench ]; then
    /usr/bin/python3 -c "import cv2" >/dev/null 2>&1 || missing="$missing python3-opencv"
fi

[ -z "$missing" ] && [ -z "$sources" ] && exit 0

. "$(dirname "$0")/apt-install.sh"
[ -z "$sources" ] || apt_add_deb_src install-deps
# shellcheck disable=SC2086
apt_install install-deps $missing
if [ -n "$sources" ] && ! apt-cache showsrc libjpeg-turbo libzstd >/dev/null 2>&1; then
    echo "install-deps: apt serves no source package of libjpeg-turbo and libzstd; add a deb-src entry for a Debian 12 mirror" >&2
    exit 1
fi
