#!/usr/bin/env bash
# The one test command: installs the dependencies, builds the library and the tests, runs
# every test twice, as a RelWithDebInfo build (build/) and under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), runs the static checks (scripts/lint.sh) over
# the plain build, then runs every fuzz target briefly (scripts/fuzz.sh, build-fuzz/).
# Exits non-zero when any step fails.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${KV_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
status=0

step() { echo "== $*" >&2; }

step "dependencies"
"$ROOT/scripts/install-deps.sh"  # needs root only when something is missing

# build_and_test DIR CMAKE-ARGS...
build_and_test() {
  local dir=$1
  shift
  step "configure $dir"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || return 1
  step "build $dir"
  cmake --build "$ROOT/$dir" -j "$JOBS" || return 1
  step "test $dir"
  (cd "$ROOT/$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900) || return 1
}

build_and_test build || status=1
# About 20 s with 6 jobs here; the limit keeps a slow machine from stalling the run.
step "lint"
KV_JOBS=$JOBS timeout 600 "$ROOT/scripts/lint.sh" "$ROOT/build" || status=1
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} build_and_test build-asan -DKV_SANITIZE=ON || status=1

# Coverage-guided fuzzing, time-boxed, from the seeds the plain build's tests wrote.
step "fuzz"
"$ROOT/scripts/fuzz.sh" || status=1

if [[ $status -eq 0 ]]; then step "all tests passed (plain and sanitizer builds, lint, fuzz targets)"; else step "FAILED"; fi
exit $status
