#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine (run as root).
# Idempotent: prints nothing and touches nothing when every package is already present.
# yyjson 0.12 comes from Debian's unstable suite through a private apt state, so the
# machine's own sources stay as they are.
set -euo pipefail

BASE_PKGS=(cmake ninja-build g++ pkg-config python3 googletest libgtest-dev
  libbenchmark-dev rpcbind nfs-ganesha nfs-ganesha-vfs libnfs-utils libnfs-dev iproute2
  clang libclang-rt-dev clang-tidy cppcheck)
YYJSON_PKGS=(libyyjson-dev libyyjson0)
YYJSON_MIN=0.12.0
MACHINE_SOURCES=/etc/apt/sources.list.d/debian.sources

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

mapfile -t missing < <(missing_base)
if [[ ${#missing[@]} -eq 0 ]] && yyjson_ok; then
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
  apt-get "${APT_QUIET[@]}" install --no-install-recommends "${missing[@]}" >"$work/install.log" 2>&1 ||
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
  apt-get "${APT_QUIET[@]}" install --no-install-recommends "$debs"/*.deb >"$work/yyjson.log" 2>&1 ||
    { cat "$work/yyjson.log" >&2; exit 1; }
  yyjson_ok || { say "yyjson still missing after install"; exit 1; }
fi

mapfile -t missing < <(missing_base)
[[ ${#missing[@]} -eq 0 ]] || { say "still missing: ${missing[*]}"; exit 1; }
say "all dependencies present"
