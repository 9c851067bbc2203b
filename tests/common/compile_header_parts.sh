#!/bin/sh
# compile_header_parts.sh [--no-link] INCLUDE COMPILER [FLAG...]
# Compiles each part of the C++ header (INCLUDE/vesperline/*.hpp) and the
# forward header (INCLUDE/vesperline_fwd.hpp) alone, strictly, as C++17 and
# C++20; checks that the forward header declares each type of the parts
# (outside the detail, key and std namespaces) with the part's own kind, and that
# a unit may include the two headers in either order; and, unless --no-link,
# links a program whose function, declared in a unit that includes only the
# forward header, is defined in a unit that includes vesperline.hpp.
link=1
[ "$1" = --no-link ] && { link=0; shift; }
include=$1
shift
[ -d "$include/vesperline" ] || { echo "no parts in $include/vesperline"; exit 1; }
strict="-Wall -Wextra -pedantic -Wconversion -Wsign-conversion -Wshadow -Werror"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "$1"
    status=1
}

for part in "$include"/vesperline/*.hpp "$include/vesperline_fwd.hpp"; do
    name=${part#"$include/"}
    for standard in c++17 c++20; do
        "$@" -std=$standard $strict -fsyntax-only -x c++ -I"$include" "$part" ||
            fail "$name does not compile alone with $* -std=$standard"
    done
done
[ $status = 0 ] && echo "each part and vesperline_fwd.hpp alone: $*: ok"

# The types the parts define, as "kind name", and those the forward header declares.
awk '/^namespace (detail|key|std) \{/ { inner = 1 } /^\}  \/\/ namespace (detail|key|std)/ { inner = 0 }
     !inner && match($0, /^(class|struct|enum class) [A-Za-z_0-9]+/) { print substr($0, RSTART, RLENGTH) }' \
    "$include"/vesperline/*.hpp | sort -u >"$work/defined"
sed -n 's/^\(class\|struct\|enum class\) \([A-Za-z_0-9]*\)[ ;].*/\1 \2/p' "$include/vesperline_fwd.hpp" |
    sort -u >"$work/declared"
[ -s "$work/defined" ] || fail "no types found in the parts"
if ! cmp -s "$work/defined" "$work/declared"; then
    fail "vesperline_fwd.hpp does not declare the parts' types as they define them:"
    diff "$work/defined" "$work/declared" | sed -n 's/^< /  defined, not so declared: /p; s/^> /  declared, not so defined: /p'
fi

printf '#include <vesperline_fwd.hpp>\n#include <vesperline.hpp>\n' >"$work/fwd_first.cpp"
printf '#include <vesperline.hpp>\n#include <vesperline_fwd.hpp>\n' >"$work/fwd_last.cpp"
for unit in fwd_first fwd_last; do
    "$@" -std=c++17 $strict -fsyntax-only -I"$include" "$work/$unit.cpp" ||
        fail "vesperline_fwd.hpp and vesperline.hpp do not agree ($unit, $*)"
done

if [ $link = 1 ]; then
    cat >"$work/caller.cpp" <<'UNIT'
// A caller's header needs only the forward declarations to name the types.
#include <vesperline_fwd.hpp>
int handle_of(const vesperline::Connection& connection, const vesperline::Frame* frame);
int main() {
    const vesperline::Connection* none = nullptr;
    return none ? handle_of(*none, nullptr) : 0;
}
UNIT
    cat >"$work/callee.cpp" <<'UNIT'
#include <vesperline.hpp>
int handle_of(const vesperline::Connection& connection, const vesperline::Frame* frame) {
    return connection.handle() + (frame ? frame->width() : 0);
}
UNIT
    for unit in caller callee; do
        "$@" -std=c++17 $strict -c -I"$include" "$work/$unit.cpp" -o "$work/$unit.o" ||
            fail "$unit.cpp does not compile with $*"
    done
    "$@" "$work/caller.o" "$work/callee.o" -o "$work/program" ||
        fail "a function declared over vesperline_fwd.hpp does not link against its definition ($*)"
fi
[ $status = 0 ] && echo "vesperline_fwd.hpp declares the parts' types and links with vesperline.hpp: $*: ok"
exit $status
