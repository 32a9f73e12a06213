#!/usr/bin/env bash
# Runs the benchmark against libnfs on the real server: builds an optimised tree, starts
# nfs-ganesha on the test tree (scripts/realserver.sh), adds a 1 GiB file of random bytes,
# runs bench/bench.cpp for ROUNDS rounds (default 5) and stops the server again. The
# loopback TCP limit (bench/tcp_limit.cpp, no NFS) is measured first in the same run, and
# the server's own ceiling (bench/server_ceiling.cpp: the file read over 1, 2 and 4 libnfs
# connections at once, 16 READs deep each, the data dropped on arrival) after it.
#   bench/run.sh [ROUNDS] [extra kvnfsc_bench options, e.g. --rsize 131072 --only s]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-5}
shift || true
BUILD=build-bench
STATE=$PWD/$BUILD/realserver
DATA=$PWD/$BUILD/bench-1g.bin # kept outside the served tree, which every start rebuilds

scripts/install-deps.sh
cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=ON >/dev/null
cmake --build $BUILD --target kvnfsc_bench kvnfsc_tcp_limit kvnfsc_server_ceiling >/dev/null

if [[ ! -f $DATA ]]; then
  head -c $((1 << 30)) /dev/urandom >"$DATA.tmp"
  mv "$DATA.tmp" "$DATA"
fi
scripts/realserver.sh start "$STATE"
get() { sed -n "s/^$1=//p" "$STATE/env" | head -n1; }
TREE=$(get TREE)
# The served tree may be another build tree's (a shared server): the file is linked into it
# for the run and taken out again, so test suites sharing the server see their own tree.
# Running the benchmark while a test suite runs against the same server disturbs both.
cleanup() {
  rm -rf "$TREE/bench-1g.bin" "$TREE/stat1000"
  scripts/realserver.sh stop "$STATE"
}
trap cleanup EXIT
[[ $(get AVAILABLE) == 1 ]] || { echo "bench: real server unavailable: $(get REASON)" >&2; exit 1; }
[[ -f $TREE/bench-1g.bin ]] || ln -f "$DATA" "$TREE/bench-1g.bin" 2>/dev/null || cp "$DATA" "$TREE/bench-1g.bin"
# The open+stat workload's folder (--only o): 1000 small files of differing sizes.
mkdir -p "$TREE/stat1000"
python3 - "$TREE/stat1000" <<'EOF'
import os, sys
for i in range(1000):
    with open(os.path.join(sys.argv[1], "f%04d" % i), "wb") as f:
        f.write(b"x" * (i * 37 % 4096))
EOF
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(uname -r);" \
  "load $(cut -d' ' -f1-3 /proc/loadavg); server nfs-ganesha $(dpkg-query -W -f='${Version}' nfs-ganesha);" \
  "libnfs $(dpkg-query -W -f='${Version}' libnfs-dev)"
$BUILD/kvnfsc_tcp_limit 3
$BUILD/kvnfsc_server_ceiling --host "$(get HOST)" --export "$(get EXPORT)" --file bench-1g.bin --rounds 3
$BUILD/kvnfsc_bench --host "$(get HOST)" --export "$(get EXPORT)" --file bench-1g.bin \
  --dir big100k --rounds "$ROUNDS" "$@"
