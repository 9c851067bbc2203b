#!/bin/sh
# The first command on a fresh Debian machine, which may not have make yet:
# installs with apt whatever the builds and tests need (tools/install-deps.sh,
# make among it), then runs make with the same arguments:
#   ./make.sh demo    ./make.sh test
set -e
cd "$(dirname "$0")"
tools/install-deps.sh
exec make "$@"
