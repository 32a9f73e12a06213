#!/usr/bin/env bash
# One session used by several threads, through kvrelay: builds an optimised tree, starts
# nfs-ganesha on the test tree (scripts/realserver.sh; big100k is its 100,000-entry folder),
# adds a 64 MiB film, four 64 MiB files and a folder of 200 files of 512 KiB (random bytes,
# kept in the build tree and linked into the served tree for the run), puts kvrelay in
# front of the NFS and MOUNT ports and runs bench/threads_bench.cpp, which sets the relay's
# delay and rate cap for each link itself. Stops the relay and the server again.
#   bench/threads.sh [ROUNDS] [extra kvnfsc_threads_bench options, e.g. --only p --links 4]
# KV_RELAY_QUEUE sets the relay's bottleneck queue in bytes (default 1 MiB; 0: none).
# KV_BENCH_CPUS are the cores the relay and the benchmark run on (default 0-3).
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-3}
QUEUE=${KV_RELAY_QUEUE:-1048576}
CPUS=${KV_BENCH_CPUS:-0-3}
shift || true
BUILD=build-bench
. bench/relay.sh
STATE=$PWD/$BUILD/realserver
DATA=$PWD/$BUILD/threads-data # outside the served tree, which every start rebuilds

scripts/install-deps.sh >/dev/null
cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build $BUILD -j 4 --target kvnfsc_threads_bench kvrelay >/dev/null

mkdir -p "$DATA/bench-thumbs"
random_file() { [[ -f $1 ]] || { head -c "$2" /dev/urandom >"$1.tmp" && mv "$1.tmp" "$1"; }; }
random_file "$DATA/bench-thr-film.bin" $((64 << 20))
for i in 0 1 2 3; do random_file "$DATA/bench-par$i.bin" $((64 << 20)); done
for i in $(seq -f %03g 0 199); do random_file "$DATA/bench-thumbs/t$i.bin" $((512 << 10)); done

scripts/realserver.sh start "$STATE"
get() { sed -n "s/^$1=//p" "$STATE/env" | head -n1; }
TREE=$(get TREE)
NAMES="bench-thr-film.bin bench-par0.bin bench-par1.bin bench-par2.bin bench-par3.bin"
RELAY_PID=
# The served tree may be another build tree's (a shared server): the files are linked into
# it under names of their own for the run and taken out again.
cleanup() {
  [[ -n $RELAY_PID ]] && kill "$RELAY_PID" 2>/dev/null || true
  for n in $NAMES; do rm -f "$TREE/$n"; done
  rm -rf "$TREE/bench-thumbs"
  scripts/realserver.sh stop "$STATE"
}
trap cleanup EXIT
[[ $(get AVAILABLE) == 1 ]] || { echo "bench: real server unavailable: $(get REASON)" >&2; exit 1; }
link_in() { [[ -f $2 ]] || ln -f "$1" "$2" 2>/dev/null || cp "$1" "$2"; }
for n in $NAMES; do link_in "$DATA/$n" "$TREE/$n"; done
mkdir -p "$TREE/bench-thumbs"
for f in "$DATA"/bench-thumbs/*.bin; do link_in "$f" "$TREE/bench-thumbs/${f##*/}"; done

start_relay threads-relay "$QUEUE" taskset -c "$CPUS"
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1);" \
  "load $(cut -d' ' -f1-3 /proc/loadavg); benchmark and relay on cores $CPUS; server nfs-ganesha" \
  "$(dpkg-query -W -f='${Version}' nfs-ganesha); relay ports nfs $NFS mount $MNT, queue $QUEUE bytes"
KV_RELAY_QUEUE=$QUEUE taskset -c "$CPUS" $BUILD/kvnfsc_threads_bench --host "$(get HOST)" \
  --export "$(get EXPORT)" --tree "$TREE" --nfsport "$NFS" --mountport "$MNT" --control "$CTL" \
  --relay-bin "$BUILD/kvrelay" --big "$(get BIG_DIR)" --big-count "$(get BIG_COUNT)" \
  --film bench-thr-film.bin --rounds "$ROUNDS" "$@"
