#!/usr/bin/env bash
# Directory-cache benchmark: builds an optimised tree, starts nfs-ganesha on the test tree
# (scripts/realserver.sh), adds ten folders of 500 files, runs bench/dircache_bench.cpp
# straight at the server (0 ms) and through kvrelay at a 4 ms round trip, then takes the
# folders out and stops the relay and the server.
#   bench/dircache.sh [ROUNDS] [extra kvnfsc_dircache_bench options]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-5}
shift || true
BUILD=build-bench
. bench/relay.sh
STATE=$PWD/$BUILD/realserver

scripts/install-deps.sh >/dev/null
cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build $BUILD --target kvnfsc_dircache_bench kvrelay >/dev/null

scripts/realserver.sh start "$STATE"
get() { sed -n "s/^$1=//p" "$STATE/env" | head -n1; }
TREE=$(get TREE)
RELAY_PID=
cleanup() {
  [[ -n $RELAY_PID ]] && kill "$RELAY_PID" 2>/dev/null || true
  rm -rf "$TREE/browse"
  scripts/realserver.sh stop "$STATE"
}
trap cleanup EXIT
[[ $(get AVAILABLE) == 1 ]] || { echo "bench: real server unavailable: $(get REASON)" >&2; exit 1; }
for d in $(seq 0 9); do
  mkdir -p "$TREE/browse/d$d"
  (cd "$TREE/browse/d$d" && for f in $(seq -w 1 500); do : >"film-$f.mkv"; done)
done

start_relay relay 1048576
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); server nfs-ganesha" \
  "$(dpkg-query -W -f='${Version}' nfs-ganesha); libnfs $(dpkg-query -W -f='${Version}' libnfs-dev)"
B=$BUILD/kvnfsc_dircache_bench
$B --host "$(get HOST)" --export "$(get EXPORT)" --dir big100k --rounds "$ROUNDS" "$@"
$B --host "$(get HOST)" --export "$(get EXPORT)" --dir big100k --rounds "$ROUNDS" \
  --nfsport "$NFS" --mountport "$MNT" --control "$CTL" "$@"
