#!/bin/sh
# Makes the static libraries that vexa links and Debian's mingw-w64 packages
# lack: libjpeg-turbo (with its SIMD, assembled by nasm) for the JPEG frames
# and zstd for compressed raw frames, from Debian's source packages, for the
# processor of one cross toolchain (cmake/mingw-PROCESSOR.cmake).
#   FOLDER/sources/    the source packages, fetched once by apt-get source
#                      and unpacked with Debian's patches; later runs reuse
#                      them without the network;
#   FOLDER/TRIPLET/    include/ and lib/ (libturbojpeg.a, libzstd.a) for the
#                      toolchain, licenses/ (the two licences, which the
#                      package holds beside vexa), with the build trees; made
#                      again only when the sources, this script or the
#                      compiler change.
# Usage: tools/build-third-party.sh FOLDER PROCESSOR (i686 or x86_64).
# tools/install-deps.sh installs nasm, dpkg-dev and the deb-src entries.
set -eu
if [ $# -ne 2 ] || { [ "$2" != i686 ] && [ "$2" != x86_64 ]; }; then
    echo "usage: tools/build-third-party.sh FOLDER i686|x86_64" >&2
    exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
folder=$(cd "$1" && pwd)
toolchain=$repo/cmake/mingw-$2.cmake
triplet=$2-w64-mingw32
sources=$folder/sources
packages="libjpeg-turbo libzstd"

# The unpacked tree of a source package: the one folder NAME-VERSION beside
# its .dsc, or nothing before the fetch.
tree() {
    for dsc in "$sources/$1"_*.dsc; do
        [ -f "$dsc" ] || continue
        version=$(basename "$dsc" .dsc | sed "s/^$1_//; s/^[0-9]*://; s/-[^-]*\$//")
        [ -d "$sources/$1-$version" ] && echo "$sources/$1-$version"
    done
}

# The fetch goes to a folder of its own first, so that an interrupted one
# leaves no half a cache.
fetched=yes
for package in $packages; do [ -n "$(tree "$package")" ] || fetched=""; done
if [ -z "$fetched" ]; then
    echo "third-party: fetching the sources of $packages (apt-get source)"
    rm -rf "$sources" "$sources.part"
    mkdir -p "$sources.part"
    # shellcheck disable=SC2086
    if ! (cd "$sources.part" && apt-get source -qq $packages >log 2>&1); then
        cat "$sources.part/log" >&2
        echo "third-party: apt-get source failed; tools/install-deps.sh adds the deb-src entries it needs" >&2
        exit 1
    fi
    mv "$sources.part" "$sources"
    for package in $packages; do
        [ -n "$(tree "$package")" ] || { echo "third-party: no unpacked source of $package in $sources" >&2; exit 1; }
    done
fi
jpeg_tree=$(tree libjpeg-turbo)
zstd_tree=$(tree libzstd)

out=$folder/$triplet
compiler=$triplet-gcc-posix
stamp="$(cd "$sources" && echo *.dsc) $($compiler -dumpfullversion) $(cksum <"$0") $(cksum <"$toolchain")"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] &&
    [ -f "$out/lib/libturbojpeg.a" ] && [ -f "$out/lib/libzstd.a" ] && [ -f "$out/licenses/zstd.txt" ]; then
    exit 0
fi
echo "third-party: building $(basename "$jpeg_tree") and $(basename "$zstd_tree") for $triplet"
rm -rf "$out"
mkdir -p "$out/include" "$out/lib" "$out/licenses"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# build NAME SOURCE_FOLDER OPTION...: configures and builds one library's
# static target with the toolchain, its output kept in NAME.log.
build() {
    name=$1
    source=$2
    shift 2
    if ! { cmake -S "$source" -B "$out/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" &&
        cmake --build "$out/build-$name" -j "$jobs" --target "$name"; } >"$out/$name.log" 2>&1; then
        tail -n 30 "$out/$name.log" >&2
        echo "third-party: $name failed for $triplet (all of it in $out/$name.log)" >&2
        exit 1
    fi
}

# The TurboJPEG library holds the whole codec; the build stops when nasm is
# missing rather than leave the SIMD out.
build turbojpeg-static "$jpeg_tree" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DREQUIRE_SIMD=ON -DWITH_JAVA=OFF
cp "$out/build-turbojpeg-static/libturbojpeg.a" "$out/lib/"
cp "$jpeg_tree/turbojpeg.h" "$out/include/"
cp "$jpeg_tree/LICENSE.md" "$out/licenses/libjpeg-turbo.md"

# zstd's one-thread compressor and decompressor, without the legacy formats.
build libzstd_static "$zstd_tree/build/cmake" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
cp "$out/build-libzstd_static/lib/libzstd.a" "$out/lib/"
cp "$zstd_tree/lib/zstd.h" "$zstd_tree/lib/zstd_errors.h" "$out/include/"
cp "$zstd_tree/LICENSE" "$out/licenses/zstd.txt"

echo "$stamp" >"$out/stamp"
