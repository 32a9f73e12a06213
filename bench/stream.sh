#!/usr/bin/env bash
# Streaming benchmark through kvrelay: builds an optimised tree, starts nfs-ganesha on the
# test tree (scripts/realserver.sh), adds a file of random bytes (64 MiB unless
# KV_STREAM_MIB says otherwise), puts kvrelay in front of the NFS and MOUNT ports and
# runs bench/stream_bench.cpp, which sets the relay's delay and rate cap for each link
# itself. Stops the relay and the server again.
#   bench/stream.sh [ROUNDS] [extra kvnfsc_stream_bench options, e.g. --only s --links 4]
# KV_RELAY_QUEUE sets the relay's bottleneck queue in bytes (default 1 MiB; 0: none), which
# applies on the capped links. KV_BEFORE_LIB names another build of the shared library
# (the version before a change), measured beside this one as "before+ra". KV_STREAM_MIB
# sets the size of the streamed file in MiB (default 64; longer streams give a window's
# in-flight probe longer to settle).
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-5}
QUEUE=${KV_RELAY_QUEUE:-1048576}
shift || true
BUILD=build-bench
. bench/relay.sh
STATE=$PWD/$BUILD/realserver
MIB=${KV_STREAM_MIB:-64}
FILE=bench-${MIB}m.bin
DATA=$PWD/$BUILD/$FILE
AUDIO=$PWD/$BUILD/bench-audio.bin # the second file of the alternating reads

scripts/install-deps.sh >/dev/null
cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build $BUILD --target kvnfsc_stream_bench kvrelay >/dev/null

[[ -f $DATA ]] || { head -c $((MIB << 20)) /dev/urandom >"$DATA.tmp" && mv "$DATA.tmp" "$DATA"; }
[[ -f $AUDIO ]] || { head -c $((24 << 20)) /dev/urandom >"$AUDIO.tmp" && mv "$AUDIO.tmp" "$AUDIO"; }
scripts/realserver.sh start "$STATE"
get() { sed -n "s/^$1=//p" "$STATE/env" | head -n1; }
TREE=$(get TREE)
RELAY_PID=
cleanup() {
  [[ -n $RELAY_PID ]] && kill "$RELAY_PID" 2>/dev/null || true
  rm -f "$TREE/$FILE" "$TREE/bench-audio.bin"
  scripts/realserver.sh stop "$STATE"
}
trap cleanup EXIT
[[ $(get AVAILABLE) == 1 ]] || { echo "bench: real server unavailable: $(get REASON)" >&2; exit 1; }
[[ -f $TREE/$FILE ]] || ln -f "$DATA" "$TREE/$FILE" 2>/dev/null || cp "$DATA" "$TREE/$FILE"
[[ -f $TREE/bench-audio.bin ]] || ln -f "$AUDIO" "$TREE/bench-audio.bin" 2>/dev/null || cp "$AUDIO" "$TREE/bench-audio.bin"

start_relay relay "$QUEUE"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); server nfs-ganesha" \
  "$(dpkg-query -W -f='${Version}' nfs-ganesha); libnfs $(dpkg-query -W -f='${Version}' libnfs-dev);" \
  "relay ports nfs $NFS mount $MNT, queue $QUEUE bytes"
$BUILD/kvnfsc_stream_bench --host "$(get HOST)" --export "$(get EXPORT)" --file "$FILE" \
  --nfsport "$NFS" --mountport "$MNT" --control "$CTL" --rounds "$ROUNDS" \
  ${KV_BEFORE_LIB:+--before-lib "$KV_BEFORE_LIB"} "$@"
