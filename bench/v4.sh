#!/usr/bin/env bash
# NFS v4.0 against v3 on the same server: nfs-ganesha serving Protocols = 3, 4 inside a
# network namespace of this script's own (tests/netns/real_host.sh: a private rpcbind, /run
# and /var/lib/nfs, so it never meets the machine's server or its v4 client records), on a
# tree of its own (build-bench/v4tree: a 1 GiB and a 64 MiB file of random bytes, big100k
# with 100,000 empty files, stat1000 with 1000 small files, made once). Both clients (ours
# and libnfs) run over both versions, alternated within every round:
#   d  kvnfsc_bench straight at the server: the 1 GiB stream in 1 MiB reads, the listing of
#      big100k, open+stat of the 1000 files of stat1000;
#   p  kvnfsc_stream_bench through kvrelay (1 MiB bottleneck queue): the player's workload,
#      64 MiB front to back in 32, 64 and 256 KiB blocking reads at 0, 1 and 4 ms (4 ms
#      capped at 60 MB/s), read-ahead on and off;
#   g  kvnfsc_stream_bench through kvrelay without delay: the 1 GiB file in 1 MiB reads;
#   x  (alone) runs the extra arguments as a command in the namespace while the server
#      runs, with TREE and HOSTDIR (ganesha.pid) set: for looking into a figure.
# Server, relay and benchmarks run pinned to the cores of KV_BENCH_CPUS (default 12-14).
#   bench/v4.sh [ROUNDS] [WORKLOADS, default dpg] [extra options for every program]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-3}
WHAT=${2:-dpg}
shift 2 || shift $# || true
CPUS=${KV_BENCH_CPUS:-12-14}
BUILD=build-bench
TREE=$PWD/$BUILD/v4tree
HOSTDIR=$PWD/$BUILD/v4host
NS=kvnfsc-v4bench-$$

scripts/install-deps.sh >/dev/null
cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build $BUILD -j 4 --target kvnfsc_bench kvnfsc_stream_bench kvrelay >/dev/null

if [[ ! -f $TREE/.complete ]]; then
  rm -rf "$TREE"
  mkdir -p "$TREE/big100k" "$TREE/stat1000"
  head -c $((1 << 30)) /dev/urandom >"$TREE/bench-1g.bin"
  head -c $((64 << 20)) /dev/urandom >"$TREE/bench-64m.bin"
  head -c $((24 << 20)) /dev/urandom >"$TREE/bench-audio.bin"
  python3 - "$TREE" <<'EOF'
import os, sys
root = sys.argv[1]
for i in range(100000):
    os.close(os.open(os.path.join(root, "big100k", "e%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
for i in range(1000):  # sizes differ, so the clients' size checks compare something
    with open(os.path.join(root, "stat1000", "f%04d" % i), "wb") as f:
        f.write(b"x" * (i * 37 % 4096))
EOF
  touch "$TREE/.complete"
fi

rm -rf "$HOSTDIR"
mkdir -p "$HOSTDIR"
cat >"$HOSTDIR/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 3, 4; NFS_Port = 2049; MNT_Port = 20048; Enable_NLM = false;
  Enable_RQUOTA = false; }
NFSV4 { Graceless = true; }
EXPORT { Export_Id = 1; Path = $TREE; Pseudo = $TREE; Protocols = 3, 4; Access_Type = RO;
  Squash = No_Root_Squash; SecType = sys; Transports = TCP; FSAL { Name = VFS; } }
LOG { Default_Log_Level = WARN; }
MDCACHE { Entries_HWMark = 400000; }
EOF

HOST_PID='' RELAY_PID=''
cleanup() {
  [[ -n $RELAY_PID ]] && kill "$RELAY_PID" 2>/dev/null || true
  # real_host.sh stops ganesha and rpcbind on TERM and then ends.
  if [[ -n $HOST_PID ]]; then
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
  fi
  ip netns del "$NS" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
in_ns() { ip netns exec "$NS" taskset -c "$CPUS" "$@"; }
ip netns exec "$NS" unshare --mount --propagation private taskset -c "$CPUS" \
  sh tests/netns/real_host.sh "$HOSTDIR" >"$HOSTDIR/host.out" 2>&1 &
HOST_PID=$!
for _ in $(seq 300); do
  in_ns rpcinfo -p 127.0.0.1 2>/dev/null | grep -Eq '^ *100005 +3 +tcp ' &&
    in_ns bash -c ': </dev/tcp/127.0.0.1/2049' 2>/dev/null && break
  sleep 0.2
done
in_ns bash -c ': </dev/tcp/127.0.0.1/2049' 2>/dev/null ||
  { echo "bench: ganesha did not come up in $NS (see $HOSTDIR)" >&2; exit 1; }

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)," \
  "$(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg); cores $CPUS; server nfs-ganesha" \
  "$(dpkg-query -W -f='${Version}' nfs-ganesha) (Protocols = 3, 4) in namespace $NS;" \
  "libnfs $(dpkg-query -W -f='${Version}' libnfs-dev); main at $(git rev-parse --short HEAD)"

if [[ $WHAT == x ]]; then
  TREE=$TREE HOSTDIR=$HOSTDIR in_ns "$@"
  exit
fi

if [[ $WHAT == *d* ]]; then
  echo "== d: straight at the server"
  in_ns $BUILD/kvnfsc_bench --export "$TREE" --file bench-1g.bin --dir big100k --stat-dir stat1000 \
    --only slo --nfs-version 3,4 --rounds "$ROUNDS" "$@"
fi

if [[ $WHAT == *[pg]* ]]; then
  OUT=$HOSTDIR/relay.out
  mkfifo "$HOSTDIR/relay.in"
  # Started without the shell function, so that $! is the relay itself (ip and taskset exec).
  ip netns exec "$NS" taskset -c "$CPUS" $BUILD/kvrelay --forward 127.0.0.1:2049 --forward 127.0.0.1:20048 --queue 1048576 \
    --control 0 <"$HOSTDIR/relay.in" >"$OUT" &
  RELAY_PID=$!
  exec 7>"$HOSTDIR/relay.in"
  for _ in $(seq 100); do grep -q '^ready' "$OUT" 2>/dev/null && break; sleep 0.1; done
  NFS=$(awk '$1=="forward" && NR==1 {print $2}' "$OUT")
  MNT=$(awk '$1=="forward" && NR==2 {print $2}' "$OUT")
  CTL=$(awk '$1=="control" {print $2}' "$OUT")
  relayed() {
    in_ns $BUILD/kvnfsc_stream_bench --export "$TREE" --nfsport "$NFS" --mountport "$MNT" \
      --control "$CTL" --nfs-version 3,4 --rounds "$ROUNDS" "$@"
  }
  if [[ $WHAT == *p* ]]; then
    echo "== p: the player's workload through the relay"
    relayed --file bench-64m.bin --only s --links 0,1,4 "$@"
  fi
  if [[ $WHAT == *g* ]]; then
    echo "== g: 1 GiB in 1 MiB reads through the relay, no delay"
    relayed --file bench-1g.bin --only s --links 0 --sizes 1048576 "$@"
  fi
fi
