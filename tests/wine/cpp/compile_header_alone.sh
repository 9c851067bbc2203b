#!/bin/sh
# Compiles include/vesperline.hpp on its own, strictly (conversions and
# shadowing warned about too), as C++17 and C++20, and include/vesperline.h
# as C89 and as C++98, with each mingw-w64 compiler of the machine (32- and
# 64-bit), and with clang for the same targets over that compiler's C++
# library; includes it in two translation units of one program, whose
# partial link would find a definition made twice; compiles each part of
# the header and the forward header alone, and links a function declared
# over the forward header, as tests/common/compile_header_parts.sh does; and
# compiles the README's C++ example as C++17.
include=$1
readme=$2
parts="$(dirname "$0")/../../common/compile_header_parts.sh"
example=$(sed -n '/^```cpp$/,/^```$/p' "$readme" | sed '1d;$d')
[ -n "$example" ] || { echo "no C++ example in $readme"; exit 1; }
found=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each unit uses the header's inline functions, its key table and a
# Connection, so that they are emitted in both.
for unit in one two; do
    cat >"$work/$unit.cpp" <<EOF
#include <vesperline.hpp>
int $unit(const vesperline::Connection& c) {
    c.tap({1, 2});
    return vesperline::key::code_of("enter").value_or(0) + static_cast<int>(vesperline::result_category().name()[0]);
}
EOF
done
for compiler in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix; do
    command -v $compiler >/dev/null || continue
    found=1
    for standard in c++17 c++20; do
        if ! $compiler -std=$standard -Wall -Wextra -pedantic -Wconversion -Wsign-conversion -Wshadow -Werror \
            -fsyntax-only -x c++ -I"$include" "$include/vesperline.hpp"; then
            echo "vesperline.hpp does not compile alone with $compiler -std=$standard"
            exit 1
        fi
        echo "vesperline.hpp: $compiler -std=$standard: ok"
    done
    sh "$parts" "$include" $compiler || exit 1
    for unit in one two; do
        $compiler -std=c++17 -Wall -Wextra -Werror -c -I"$include" "$work/$unit.cpp" -o "$work/$unit.o" ||
            { echo "a unit that includes vesperline.hpp does not compile with $compiler"; exit 1; }
    done
    if ! $compiler -r -nostdlib "$work/one.o" "$work/two.o" -o "$work/both.o"; then
        echo "vesperline.hpp defines something twice in a program of two units ($compiler)"
        exit 1
    fi
    echo "vesperline.hpp in two units of one program: $compiler: ok"
    if command -v clang >/dev/null; then
        triplet=${compiler%-g++-posix}
        library=$($compiler -print-file-name=include)/c++
        for standard in c++17 c++20; do
            if ! clang --target=$triplet -nostdinc++ -isystem "$library" -isystem "$library/$triplet" \
                -std=$standard -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror \
                -fsyntax-only -x c++ -I"$include" "$include/vesperline.hpp"; then
                echo "vesperline.hpp does not compile alone with clang --target=$triplet -std=$standard"
                exit 1
            fi
            echo "vesperline.hpp: clang --target=$triplet -std=$standard: ok"
        done
        sh "$parts" --no-link "$include" clang --target=$triplet -nostdinc++ -isystem "$library" \
            -isystem "$library/$triplet" || exit 1
    fi
    for language in c:c89 c++:c++98; do
        c_compiler=$compiler
        [ ${language%%:*} = c ] && c_compiler=${compiler%-g++-posix}-gcc
        if ! $c_compiler -std=${language#*:} -Wall -Wextra -pedantic -Werror -fsyntax-only -x ${language%%:*} \
            -I"$include" "$include/vesperline.h"; then
            echo "vesperline.h does not compile alone with $c_compiler -std=${language#*:}"
            exit 1
        fi
        echo "vesperline.h: $c_compiler -std=${language#*:}: ok"
    done
    if ! printf '%s\n' "$example" | $compiler -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$include" -; then
        echo "the README's C++ example does not compile with $compiler"
        exit 1
    fi
    echo "the README's C++ example: $compiler: ok"
done
[ $found = 1 ] || { echo "no mingw-w64 compiler found"; exit 1; }
