#!/bin/sh
# The first command on a fresh Debian machine, which may not have make yet:
# installs with apt what the builds need (tools/install-deps.sh build, make
# among it), then runs make with the same arguments, whose targets install
# the rest they need before they configure anything:
#   ./make.sh demo    ./make.sh test
set -e
cd "$(dirname "$0")"
tools/install-deps.sh build
exec make "$@"
