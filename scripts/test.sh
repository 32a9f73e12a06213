#!/usr/bin/env bash
# The one test command: installs the dependencies, builds the library and the tests, runs
# every test twice, as a RelWithDebInfo build (build/) and under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), both with the consumer checks (install, then
# build against the installed tree and as a subproject), runs the static checks
# (scripts/lint.sh) over the plain build, the library and its thread tests (label
# "threads") under ThreadSanitizer (build-tsan/), then every fuzz target briefly (scripts/fuzz.sh,
# build-fuzz/). Then the library alone with clang and libc++ (build-libcxx/); last, the
# cross stage builds the library and the tests that need no real server for each entry of
# KV_CROSS_ARCHS (Debian architecture names, "-clang" for clang and lld; default
# "arm64-clang armhf") and runs them under qemu-user (build-cross-ENTRY/). KV_CROSS_ARCHS=
# (empty) leaves the cross stage out, except under CI=true, where that is an error. Exits
# non-zero when any step fails.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${KV_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
export KV_CROSS_ARCHS=${KV_CROSS_ARCHS-arm64-clang armhf}
status=0

step() { echo "== $(date -u +%T) $*" >&2; }

if [[ -z $KV_CROSS_ARCHS && ${CI:-} == true ]]; then
  step "KV_CROSS_ARCHS is empty: CI runs the cross stage"
  exit 1
fi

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
  (cd "$ROOT/$dir" && ctest --output-on-failure -j "$JOBS" --timeout "${TEST_TIMEOUT:-900}") || return 1
}

# Toolchain file of each Debian architecture the cross stage knows.
declare -A TOOLCHAIN=([arm64]=aarch64 [armhf]=armhf [i386]=i686)

# Each entry of KV_CROSS_ARCHS is ARCH (Debian's GCC cross compiler) or ARCH-clang (clang
# and lld for that target, the NDK's compiler and linker).
cross_stage() {
  local entry arch extra
  for entry in $KV_CROSS_ARCHS; do
    arch=${entry%-clang}
    [[ -n ${TOOLCHAIN[$arch]:-} ]] || { step "no toolchain file for $arch"; return 1; }
    extra=()
    [[ $entry == *-clang ]] && extra+=(-DKV_CROSS_CLANG=ON)
    # 64-bit ARM is Android's main ABI: link for 16 KB pages as an NDK build does, and
    # check the segments for it.
    [[ $arch == arm64 ]] && extra+=(-DKV_MAX_PAGE_SIZE=16384)
    # Under emulation every test takes seconds; a hang (as qemu-i386 has in pthread_create)
    # fails after 5 minutes instead of 15.
    TEST_TIMEOUT=300 build_and_test "build-cross-$entry" \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-${TOOLCHAIN[$arch]}.cmake" "${extra[@]}" || return 1
  done
}

# The library alone with clang and libc++ (the NDK's C++ library), linked in statically as
# ANDROID_STL=c++_static does; it must still export only what exports.map lists.
libcxx_stage() {
  local dir=$ROOT/build-libcxx lib exported
  step "library with clang and libc++ ($dir)"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS="-stdlib=libc++ -static-libstdc++" \
    -DKV_BUILD_TESTS=OFF -DKV_BUILD_TOOLS=OFF -DKV_INSTALL=OFF -DKV_LINT_TARGET=OFF >/dev/null || return 1
  cmake --build "$dir" -j "$JOBS" || return 1
  lib=$dir/src/libkelvane-kelvanestudio-nfs-v3-file-client.so
  ! readelf -d "$lib" | grep -q 'NEEDED.*libc++' || { step "libc++ is not linked in"; return 1; }
  exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sed 's/@.*//' | grep -v '^KVNFSC_' | sort)
  [[ $exported == "$(grep -oE '^ +(kvnfsc_|kvrch_)[a-z_0-9]+;' "$ROOT/src/exports.map" | tr -d ' ;' | sort)" ]] ||
    { step "the libc++ build exports other symbols than exports.map lists"; return 1; }
}

# The library and the tests of sessions used from many threads, under ThreadSanitizer:
# only their targets are built, and any report fails the run.
tsan_stage() {
  local dir=$ROOT/build-tsan targets=(kvnfsc kvnfs threads_tests sim_tests)
  step "configure $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON >/dev/null || return 1
  grep -q '^KV_REAL_SERVER_TESTS:BOOL=ON' "$dir/CMakeCache.txt" && targets+=(threads_real_tests)
  step "build $dir (${targets[*]})"
  cmake --build "$dir" -j "$JOBS" --target "${targets[@]}" || return 1
  step "test $dir (label threads)"
  (cd "$dir" && export TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" &&
    timeout 1200 ctest --output-on-failure -j "$JOBS" -L threads --timeout 600 &&
    timeout 600 ctest --output-on-failure -j "$JOBS" -R '^SimInstances\.' --timeout 300) || return 1
}

build_and_test build -DKV_BUILD_STATIC=ON || status=1
# About 20 s with 6 jobs here; the limit keeps a slow machine from stalling the run.
step "lint"
KV_JOBS=$JOBS timeout 600 "$ROOT/scripts/lint.sh" "$ROOT/build" || status=1
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} build_and_test build-asan -DKV_SANITIZE=ON || status=1
tsan_stage || status=1

# Coverage-guided fuzzing, time-boxed, from the seeds the plain build's tests wrote.
step "fuzz"
"$ROOT/scripts/fuzz.sh" || status=1

libcxx_stage || status=1
if [[ -n $KV_CROSS_ARCHS ]]; then
  cross_stage || status=1
else
  step "cross stage left out (KV_CROSS_ARCHS is empty)"
fi

if [[ $status -eq 0 ]]; then step "all tests passed (plain, sanitizer, thread-sanitizer, libc++ and cross builds, lint, fuzz targets)"; else step "FAILED"; fi
exit $status
