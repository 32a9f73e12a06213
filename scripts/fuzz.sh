#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/) and runs every target for a bounded time,
# several at once, starting from the seeds the tests wrote (build/fuzz-seeds/, made by
# the fuzz_tests program) and the saved crash inputs (fuzz/crashes/). Exits non-zero when
# a target crashed, leaked or broke one of its checks; the input that did it is then in
# build-fuzz/artifacts/TARGET/ and its log in build-fuzz/logs/TARGET.log.
#
# Environment: KV_FUZZ_SECONDS  longest run of one target (default 60)
#              KV_FUZZ_BUDGET   wall-clock seconds for all targets together (default 240);
#                               each target's time shrinks to fit it on few cores
#              KV_FUZZ_JOBS     targets run at once (default: cores, at most 8)
#              KV_FUZZ_SEEDS    seed directory (default build/fuzz-seeds)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build-fuzz
TARGETS=(charset base64 settings vpath sim_tree sim_calls client)
JOBS=${KV_FUZZ_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
SEEDS=${KV_FUZZ_SEEDS:-$ROOT/build/fuzz-seeds}
MAX=${KV_FUZZ_SECONDS:-60}
BUDGET=${KV_FUZZ_BUDGET:-240}

say() { echo "fuzz: $*" >&2; }

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_FUZZ=ON -DKV_SANITIZE=ON -DKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$OUT" -j "$JOBS" --target fuzz_targets >/dev/null

(( JOBS > ${#TARGETS[@]} )) && JOBS=${#TARGETS[@]}
rounds=$(( (${#TARGETS[@]} + JOBS - 1) / JOBS ))
secs=$(( BUDGET / rounds ))
(( secs > MAX )) && secs=$MAX
(( secs < 5 )) && secs=5
[[ -d $SEEDS ]] || say "no seeds in $SEEDS (run the fuzz_tests program first); starting empty"
say "${#TARGETS[@]} targets, $JOBS at a time, ${secs}s each"

run_one() {
  local t=$1 dirs=()
  mkdir -p "$OUT/corpus/$t" "$OUT/artifacts/$t" "$OUT/logs"
  dirs+=("$OUT/corpus/$t")
  [[ -d $SEEDS/$t ]] && dirs+=("$SEEDS/$t")
  [[ -d $ROOT/fuzz/crashes/$t ]] && dirs+=("$ROOT/fuzz/crashes/$t")
  local dict=() 
  [[ -f $ROOT/fuzz/dict/$t.dict ]] && dict=(-dict="$ROOT/fuzz/dict/$t.dict")
  "$OUT/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$OUT/artifacts/$t/" "${dict[@]}" "${dirs[@]}" >"$OUT/logs/$t.log" 2>&1
}

declare -A pid_of
failed=()
for t in "${TARGETS[@]}"; do
  while (( $(jobs -rp | wc -l) >= JOBS )); do wait -n || true; done
  run_one "$t" &
  pid_of[$t]=$!
done
for t in "${TARGETS[@]}"; do
  if wait "${pid_of[$t]}"; then
    say "$t: $(grep -E '^#[0-9]+.*DONE' "$OUT/logs/$t.log" | tail -n1 | awk '{print $1, $3, $4}') clean"
  else
    failed+=("$t")
    say "$t FAILED; last lines of $OUT/logs/$t.log:"
    tail -n 30 "$OUT/logs/$t.log" >&2
  fi
done
[[ ${#failed[@]} -eq 0 ]] || { say "crashes in: ${failed[*]}"; exit 1; }
say "every target ran clean"
