#!/usr/bin/env bash
# What reading names in plain "auto" costs: builds an optimised tree, starts nfs-ganesha on
# the test tree (scripts/realserver.sh), runs bench/charset_bench.cpp (decoding the corpus's
# non-UTF-8 names; listing the 100000-entry folder in "auto" and in UTF-8) and stops the
# server again.
#   bench/charset.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-9}
BUILD=build-bench
STATE=$PWD/$BUILD/realserver

cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build $BUILD -j 4 --target kvnfsc_charset_bench >/dev/null
scripts/realserver.sh start "$STATE"
trap 'scripts/realserver.sh stop "$STATE"' EXIT
get() { sed -n "s/^$1=//p" "$STATE/env" | head -n1; }
[[ $(get AVAILABLE) == 1 ]] || { echo "bench: real server unavailable: $(get REASON)" >&2; exit 1; }
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(uname -r);" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
$BUILD/kvnfsc_charset_bench --host "$(get HOST)" --export "$(get EXPORT)" --dir big100k --rounds "$ROUNDS"
