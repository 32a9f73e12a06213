#!/usr/bin/env bash
# Consumer checks of the library as others take it, each ending in a listing of the
# simulated server through tests/consumer/list.c:
#   run.sh install       BUILD WORK   install BUILD into WORK/prefix and check the tree
#   run.sh pkg-config    BUILD WORK   compile list.c against WORK/prefix with pkg-config
#   run.sh find-package  BUILD WORK   build find_package/ against WORK/prefix
#   run.sh find-package-static ...    the same with the static library (KV_BUILD_STATIC)
#   run.sh subproject    BUILD WORK   build subproject/, which adds the source tree
#   run.sh subproject-yyjson-source ... the same with yyjson built from its source by the
#                                      parent (KV_YYJSON_SOURCE_DIR, by default the tree
#                                      install-deps.sh unpacks) and linked in statically
# CC, CFLAGS and LDFLAGS reach the consumer builds (the sanitizer build passes its flags).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
mode=$1 build=$2 work=$3
prefix=$work/prefix
CC=${CC:-cc}
JOBS=${KV_CONSUMER_JOBS:-2}

die() { echo "consumer $mode: $*" >&2; exit 1; }

# The library's directory below the prefix (lib, or lib/<multiarch> for /usr).
libdir() { dirname "$(find "$prefix" -name 'libkelvane-kelvanestudio-nfs-v3-file-client.so' | head -n1)"; }

# check_listing VERSION OUTPUT: the program saw the same version in header and library,
# that version is VERSION, and the listing is the simulated server's visible entries.
check_listing() {
  local want=$1 out=$2
  printf '%s\n' "$out"
  grep -qx "header $want library $want" <<<"$out" || die "version line is not 'header $want library $want'"
  [[ $(grep -c '^{"name":' <<<"$out") -eq 2 ]] || die "expected two visible entries"
  grep -q '^{"name":"Films","path":"Films","folder":true' <<<"$out" || die "no folder Films"
  grep -q '^{"name":"notes.txt","path":"notes.txt","folder":false' <<<"$out" || die "no file notes.txt"
}

case $mode in
install)
  rm -rf "$work"
  mkdir -p "$work"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
  lib=$(libdir)
  [[ -n $lib ]] || die "no shared library installed"
  for f in include/kvnfsc.h include/kelvane-io.h include/kvffa.h include/kvrch.h \
    include/kvnfsc_version.h bin/kvnfs share/doc/kvnfsc/LICENSE; do
    [[ -f $prefix/$f ]] || die "missing $f"
  done
  for f in pkgconfig/kvnfsc.pc cmake/kvnfsc/kvnfscConfig.cmake cmake/kvnfsc/kvnfscConfigVersion.cmake; do
    [[ -f $lib/$f ]] || die "missing $lib/$f"
  done
  soname=$(readelf -d "$lib/libkelvane-kelvanestudio-nfs-v3-file-client.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ $soname == libkelvane-kelvanestudio-nfs-v3-file-client.so ]] || die "SONAME is '$soname'"
  # The installed kvnfs finds the installed library by itself.
  out=$("$prefix/bin/kvnfs" ls --sim nfs://demo/share) || die "installed kvnfs failed"
  grep -qx 'notes.txt' <<<"$out" || die "installed kvnfs listed: $out"
  ;;
pkg-config)
  lib=$(libdir)
  export PKG_CONFIG_PATH=$lib/pkgconfig
  version=$(pkg-config --modversion kvnfsc)
  # shellcheck disable=SC2046,SC2086
  $CC -std=c99 -Wall -Wextra -Werror ${CFLAGS:-} $(pkg-config --cflags kvnfsc) "$HERE/list.c" \
    -o "$work/list_pkg_config" ${LDFLAGS:-} $(pkg-config --libs kvnfsc)
  check_listing "$version" "$(LD_LIBRARY_PATH=$lib "$work/list_pkg_config")"
  ;;
find-package | find-package-static)
  static=OFF
  [[ $mode == find-package-static ]] && static=ON
  dir=$work/$mode
  cmake -S "$HERE/find_package" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DKVNFSC_STATIC=$static \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" \
    >"$dir.log" || { cat "$dir.log"; die "configure failed"; }
  cmake --build "$dir" -j "$JOBS"
  needed=$(readelf -d "$dir/list_find_package" | grep NEEDED || true)
  if [[ $static == ON ]]; then
    ! grep -q kelvane <<<"$needed" || die "the static build still needs the shared library"
  else
    grep -q 'libkelvane-kelvanestudio-nfs-v3-file-client.so' <<<"$needed" || die "not linked to the shared library"
  fi
  check_listing "$(cat "$dir/found_version")" "$("$dir/list_find_package")"
  ;;
subproject | subproject-yyjson-source)
  dir=$work/$mode yyjson_src=
  if [[ $mode == subproject-yyjson-source ]]; then
    yyjson_src=${KV_YYJSON_SOURCE_DIR:-$(ls -d /opt/kvnfsc-deps/yyjson-src 2>/dev/null || true)}
    [[ -f $yyjson_src/CMakeLists.txt ]] || die "no yyjson source tree (scripts/install-deps.sh unpacks one)"
  fi
  mkdir -p "$work"
  cmake -S "$HERE/subproject" -B "$dir" -G Ninja -DKVNFSC_SOURCE_DIR="$SRC" -DYYJSON_SOURCE_DIR="$yyjson_src" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$CC" -DCMAKE_C_FLAGS="${CFLAGS:-}" \
    -DCMAKE_CXX_FLAGS="${CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" \
    -DCMAKE_SHARED_LINKER_FLAGS="${LDFLAGS:-}" ${KV_CONSUMER_CMAKE_ARGS:-} \
    >"$dir.log" || { cat "$dir.log"; die "configure failed"; }
  cmake --build "$dir" -j "$JOBS"
  if [[ -n $yyjson_src ]]; then
    so=$dir/kvnfsc/src/libkelvane-kelvanestudio-nfs-v3-file-client.so
    ! readelf -d "$so" | grep -q 'NEEDED.*yyjson' || die "the library still needs a shared yyjson"
    ! nm -D --defined-only "$so" | grep -q yyjson || die "the library exports yyjson's symbols"
  fi
  version=$(sed -n 's/^project(kvnfsc VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
  check_listing "$version" "$("$dir/list_subproject")"
  ;;
*) die "unknown mode" ;;
esac
echo "consumer $mode: ok"
