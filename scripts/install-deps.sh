#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine (run as root).
# Idempotent: prints nothing and touches nothing when every package is already present.
# yyjson 0.12 comes from Debian's unstable suite through a private apt state, so the
# machine's own sources stay as they are.
#
# Cross builds: KV_CROSS_ARCHS lists Debian architectures (arm64, armhf, i386; ARCH-clang
# for a clang build of the same target needs the same packages). For each,
# Debian's cross compiler is installed (and qemu-user for the ARM ones), and yyjson and
# GoogleTest for that architecture, in the same versions as the native ones, are fetched
# through the same kind of private apt state and unpacked into /opt/kvnfsc-cross/ARCH
# (KV_CROSS_ROOT_BASE), where cmake/toolchain-*.cmake finds them; dpkg never learns of
# a foreign architecture.
#
# Not installed: unicode-data, whose Unihan files only tools/gen_plausible.py reads to
# regenerate the committed src/wire/plaustab.cpp; the build and the tests never need it.
set -euo pipefail

BASE_PKGS=(cmake ninja-build g++ pkg-config python3 xz-utils googletest libgtest-dev
  libbenchmark-dev rpcbind nfs-ganesha nfs-ganesha-vfs libnfs-utils libnfs-dev iproute2
  clang libclang-rt-dev clang-tidy cppcheck lld libc++-dev libc++abi-dev)
YYJSON_PKGS=(libyyjson-dev libyyjson0)
YYJSON_MIN=0.12.0
MACHINE_SOURCES=/etc/apt/sources.list.d/debian.sources
CROSS_ROOT_BASE=${KV_CROSS_ROOT_BASE:-/opt/kvnfsc-cross}
CROSS_PKGS=(libyyjson-dev libyyjson0 libgtest-dev)
declare -A CROSS_TRIPLET=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf [i386]=i686-linux-gnu)
# Entries are ARCH or ARCH-clang (the same target built with clang and lld, packages below).
CROSS_ARCHS=()
for entry in ${KV_CROSS_ARCHS:-}; do
  [[ " ${CROSS_ARCHS[*]} " == *" ${entry%-clang} "* ]] || CROSS_ARCHS+=("${entry%-clang}")
done
for arch in "${CROSS_ARCHS[@]}"; do
  [[ -n ${CROSS_TRIPLET[$arch]:-} ]] || { echo "install-deps: unknown cross architecture '$arch'" >&2; exit 2; }
  BASE_PKGS+=("g++-${CROSS_TRIPLET[$arch]}")
  [[ $arch == i386 ]] || BASE_PKGS+=(qemu-user)  # i386 programs run natively on x86-64
done

say() { echo "install-deps: $*" >&2; }

installed_version() {
  dpkg-query -W -f='${Status} ${Version}\n' "$1" 2>/dev/null |
    awk '$1 == "install" && $3 == "installed" { print $4 }'
}

missing_base() {
  local p
  for p in "${BASE_PKGS[@]}"; do
    [[ -n "$(installed_version "$p")" ]] || echo "$p"
  done
}

yyjson_ok() {
  local p v
  for p in "${YYJSON_PKGS[@]}"; do
    v=$(installed_version "$p")
    [[ -n "$v" ]] || return 1
    dpkg --compare-versions "$v" ge "$YYJSON_MIN" || return 1
  done
}

# The versions a cross root must hold: those of the native packages.
cross_wanted() {
  local p
  for p in "${CROSS_PKGS[@]}"; do echo "$p=$(installed_version "$p")"; done
}

cross_ok() {
  local arch
  for arch in "${CROSS_ARCHS[@]}"; do
    [[ "$(cat "$CROSS_ROOT_BASE/$arch/.kvnfsc-deps" 2>/dev/null)" == "$(cross_wanted)" ]] || return 1
  done
}

# The yyjson source tree for the consumer check in which a parent project builds yyjson
# itself (as an Android app does): an upstream tarball that Debian's sid or trixie suite
# carries, the newest that can be had, unpacked into YYJSON_SRC.
YYJSON_SRC=${KV_DEPS_DIR:-/opt/kvnfsc-deps}/yyjson-src
yyjson_src_ok() { [[ -f $YYJSON_SRC/CMakeLists.txt && -f $YYJSON_SRC/src/yyjson.c ]]; }

mapfile -t missing < <(missing_base)
if [[ ${#missing[@]} -eq 0 ]] && yyjson_ok && cross_ok && yyjson_src_ok; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  say "missing packages (${missing[*]:-} yyjson>=$YYJSON_MIN); run as root to install them"
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
APT_QUIET=(-q -y -o Dpkg::Use-Pty=0)

# Package scripts must not start rpcbind or ganesha: the test fixture starts its own
# instances and would collide with daemons left running by the install.
POLICY=/usr/sbin/policy-rc.d
made_policy=0
work=$(mktemp -d)
cleanup() {
  [[ $made_policy -eq 1 ]] && rm -f "$POLICY"
  rm -rf "$work"
}
trap cleanup EXIT
if [[ ! -e $POLICY ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$POLICY"
  chmod 755 "$POLICY"
  made_policy=1
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  say "installing ${missing[*]}"
  apt-get "${APT_QUIET[@]}" update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
  apt-get "${APT_QUIET[@]}" -o DPkg::Lock::Timeout=600 install --no-install-recommends "${missing[@]}" \
    >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
fi

# The URIs of the machine's main Debian source (not its security source), first match.
debian_uri() {
  awk 'BEGIN { RS = ""; FS = "\n" }
    {
      uri = ""; suites = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri) }
        if ($i ~ /^Suites:/) { suites = $i }
      }
      if (uri != "" && suites !~ /-security/) { split(uri, u, /[ \t]+/); print u[1]; exit }
    }' "$MACHINE_SOURCES"
}

# Downloads the yyjson packages of one suite into $work/debs; fails when the suite has
# no version at least $2.
fetch_yyjson() {
  local suite=$1 min=$2 uri state v
  uri=$(debian_uri)
  [[ -n "$uri" ]] || { say "no URIs in $MACHINE_SOURCES"; return 1; }
  state="$work/$suite"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
  cat >"$state/sources.list" <<EOF
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main
EOF
  local opts=(-o "Dir::Etc::sourcelist=$state/sources.list" -o Dir::Etc::sourceparts=/nonexistent
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
  apt-get "${APT_QUIET[@]}" "${opts[@]}" update >"$state/update.log" 2>&1 ||
    { cat "$state/update.log" >&2; return 1; }
  # The suite's own version (madison lists archive entries only, not the installed one).
  v=$(apt-cache "${opts[@]}" madison libyyjson-dev 2>/dev/null | awk -F' *[|] *' '{ print $2 }' |
    sort -V | tail -n1)
  [[ -n "$v" ]] && dpkg --compare-versions "$v" ge "$min" || { say "$suite has no yyjson >= $min"; return 1; }
  # Exact versions: a newer yyjson already installed would otherwise be the candidate.
  (cd "$state/debs" && apt-get "${APT_QUIET[@]}" "${opts[@]}" download "${YYJSON_PKGS[@]/%/=$v}" \
    >"$state/download.log" 2>&1) || { cat "$state/download.log" >&2; return 1; }
  echo "$state/debs"
}

if ! yyjson_ok; then
  debs=$(fetch_yyjson sid "$YYJSON_MIN") || {
    say "yyjson $YYJSON_MIN unavailable, falling back to trixie"
    YYJSON_MIN=0.10.0
    debs=$(fetch_yyjson trixie "$YYJSON_MIN")
  }
  say "installing $(cd "$debs" && echo *.deb)"
  apt-get "${APT_QUIET[@]}" -o DPkg::Lock::Timeout=600 install --no-install-recommends "$debs"/*.deb \
    >"$work/yyjson.log" 2>&1 ||
    { cat "$work/yyjson.log" >&2; exit 1; }
  yyjson_ok || { say "yyjson still missing after install"; exit 1; }
fi

# Unpacks the native versions of CROSS_PKGS for every architecture that lacks them.
fetch_cross() {
  local uri state arch p debs=() wanted
  uri=$(debian_uri)
  state="$work/cross"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
  : >"$state/sources.list"
  local archs=$(IFS=,; echo "${CROSS_ARCHS[*]}")
  for suite in bookworm trixie sid; do
    echo "deb [arch=$archs signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" \
      >>"$state/sources.list"
  done
  local opts=(-o "Dir::Etc::sourcelist=$state/sources.list" -o Dir::Etc::sourceparts=/nonexistent
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
  for arch in "${CROSS_ARCHS[@]}"; do opts+=(-o "APT::Architectures::=$arch"); done
  apt-get "${APT_QUIET[@]}" "${opts[@]}" update >"$state/update.log" 2>&1 ||
    { cat "$state/update.log" >&2; return 1; }
  wanted=$(cross_wanted)
  for arch in "${CROSS_ARCHS[@]}"; do
    [[ "$(cat "$CROSS_ROOT_BASE/$arch/.kvnfsc-deps" 2>/dev/null)" == "$wanted" ]] && continue
    debs=()
    for p in "${CROSS_PKGS[@]}"; do debs+=("$p:$arch=$(installed_version "$p")"); done
    say "fetching ${debs[*]}"
    rm -f "$state/debs"/*.deb
    (cd "$state/debs" && apt-get "${APT_QUIET[@]}" "${opts[@]}" download "${debs[@]}" \
      >"$state/download.log" 2>&1) || { cat "$state/download.log" >&2; return 1; }
    rm -rf "${CROSS_ROOT_BASE:?}/$arch"
    mkdir -p "$CROSS_ROOT_BASE/$arch"
    for p in "$state/debs"/*.deb; do dpkg-deb -x "$p" "$CROSS_ROOT_BASE/$arch"; done
    echo "$wanted" >"$CROSS_ROOT_BASE/$arch/.kvnfsc-deps"
  done
}

if [[ ${#CROSS_ARCHS[@]} -gt 0 ]] && ! cross_ok; then
  fetch_cross || { say "cannot fetch the cross-build dependencies"; exit 1; }
  cross_ok || { say "cross-build dependencies still missing"; exit 1; }
fi

fetch_yyjson_source() {
  local uri state v file sum got
  uri=$(debian_uri)
  state="$work/yyjson-src"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/files"
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$uri" sid "$uri" trixie >"$state/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$state/sources.list" -o Dir::Etc::sourceparts=/nonexistent
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache")
  apt-get "${APT_QUIET[@]}" "${opts[@]}" update >"$state/update.log" 2>&1 ||
    { cat "$state/update.log" >&2; return 1; }
  # Each source version with its upstream tarball and that tarball's SHA-256, newest first.
  apt-cache "${opts[@]}" showsrc yyjson | awk '
      /^Version:/ { v = $2 } /^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 }
      s && $3 ~ /\.orig\.tar\./ { print v, $3, $1 }' | sort -rV | uniq >"$state/candidates"
  while read -r v file sum; do
    # Only the upstream tarball is needed; Debian's own files may be missing from a mirror.
    (cd "$state/files" && apt-get "${APT_QUIET[@]}" "${opts[@]}" source --download-only "yyjson=$v" \
      >"$state/source.log" 2>&1) || true
    got=$(sha256sum "$state/files/$file" 2>/dev/null | cut -d' ' -f1)
    if [[ $got == "$sum" ]]; then
      rm -rf "$YYJSON_SRC"
      mkdir -p "$YYJSON_SRC"
      tar -xf "$state/files/$file" -C "$YYJSON_SRC" --strip-components=1
      say "yyjson source $v unpacked into $YYJSON_SRC"
      return 0
    fi
    say "no upstream tarball of yyjson $v"
  done <"$state/candidates"
  return 1
}

if ! yyjson_src_ok; then
  fetch_yyjson_source || { say "cannot fetch a yyjson source tarball"; exit 1; }
fi

mapfile -t missing < <(missing_base)
[[ ${#missing[@]} -eq 0 ]] || { say "still missing: ${missing[*]}"; exit 1; }
say "all dependencies present"
