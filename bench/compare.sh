#!/usr/bin/env bash
# Measures two builds of the library side by side: the benchmark programs of build A and of
# build B (each built as bench/run.sh builds them, so each runs its own tree's library)
# alternate, the order swapping every pair, under one start of the real server and one relay
# (this tree's kvrelay with the link model of bench/stream.sh), so that the library is all
# that differs between them. Compare builds whose benchmark sources are the same (git diff
# A B -- bench), or the programs differ too.
#   bench/compare.sh PAIRS BUILD_A BUILD_B [run] [stream]
# run: kvnfsc_bench as bench/run.sh runs it (1 GiB stream, random reads, 100000-entry
# listing); stream: kvnfsc_stream_bench as bench/stream.sh runs it. KV_RUN_ARGS and
# KV_STREAM_ARGS add options (default "--rounds 3" each); KV_RELAY_QUEUE as in stream.sh.
# Each run's output goes to KV_COMPARE_DIR (default build-bench/compare), emptied first, as
# LABEL-PAIR-WORKLOAD.txt (LABEL a or b); bench/compare_summary.py DIR summarises them.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 3 ]] || { sed -n '2,15s/^# \{0,1\}//p' "$0" >&2; exit 2; }
PAIRS=$1
A=$(cd "$2" && pwd)
B=$(cd "$3" && pwd)
shift 3
WORKLOADS=${*:-run stream}
RUN_ARGS=${KV_RUN_ARGS:---rounds 3}
STREAM_ARGS=${KV_STREAM_ARGS:---rounds 3}
QUEUE=${KV_RELAY_QUEUE:-1048576}
BUILD=build-bench
. bench/relay.sh
STATE=$PWD/$BUILD/realserver
OUTDIR=${KV_COMPARE_DIR:-$PWD/$BUILD/compare}
for d in "$A" "$B"; do
  for p in kvnfsc_bench kvnfsc_stream_bench; do
    [[ -x $d/$p ]] || { echo "compare: $d/$p missing (build it with -DKV_BUILD_BENCH=ON)" >&2; exit 1; }
  done
done

scripts/install-deps.sh >/dev/null
cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build $BUILD --target kvrelay >/dev/null
for n in 1g:$((1 << 30)) 64m:$((64 << 20)) audio:$((24 << 20)); do # as run.sh and stream.sh
  f=$BUILD/bench-${n%%:*}.bin
  [[ -f $f ]] || { head -c "${n#*:}" /dev/urandom >"$f.tmp" && mv "$f.tmp" "$f"; }
done
mkdir -p "$OUTDIR"
rm -f "$OUTDIR"/*.txt

scripts/realserver.sh start "$STATE"
get() { sed -n "s/^$1=//p" "$STATE/env" | head -n1; }
TREE=$(get TREE)
RELAY_PID=
cleanup() {
  if [[ -n $RELAY_PID ]]; then kill "$RELAY_PID" 2>/dev/null || true; fi
  rm -f "$TREE/bench-1g.bin" "$TREE/bench-64m.bin" "$TREE/bench-audio.bin"
  scripts/realserver.sh stop "$STATE"
}
trap cleanup EXIT
[[ $(get AVAILABLE) == 1 ]] || { echo "compare: real server unavailable: $(get REASON)" >&2; exit 1; }
for n in 1g 64m audio; do
  [[ -f $TREE/bench-$n.bin ]] || ln -f "$PWD/$BUILD/bench-$n.bin" "$TREE/bench-$n.bin" 2>/dev/null ||
    cp "$BUILD/bench-$n.bin" "$TREE/bench-$n.bin"
done

start_relay relay "$QUEUE"
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(uname -r);" \
  "server nfs-ganesha $(dpkg-query -W -f='${Version}' nfs-ganesha); libnfs $(dpkg-query -W -f='${Version}' libnfs-dev);" \
  "relay queue $QUEUE bytes; a = $A, b = $B"

one() { # LABEL DIR PAIR WORKLOAD
  local log=$OUTDIR/$1-$3-$4.txt
  echo "== pair $3 $4 $1 ($2) start $(date -u +%T) load $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$log"
  # shellcheck disable=SC2086 # the option strings are word lists
  case $4 in
  run) "$2/kvnfsc_bench" --host "$(get HOST)" --export "$(get EXPORT)" --file bench-1g.bin \
         --dir big100k $RUN_ARGS ;;
  stream) "$2/kvnfsc_stream_bench" --host "$(get HOST)" --export "$(get EXPORT)" \
            --file bench-64m.bin --nfsport "$NFS" --mountport "$MNT" --control "$CTL" $STREAM_ARGS ;;
  esac 2>&1 | tee -a "$log"
  echo "== end $(date -u +%T)" | tee -a "$log"
}

for pair in $(seq "$PAIRS"); do
  order="a b"
  ((pair % 2)) || order="b a"
  for w in $WORKLOADS; do
    for l in $order; do
      if [[ $l == a ]]; then one a "$A" "$pair" "$w"; else one b "$B" "$pair" "$w"; fi
    done
  done
done
