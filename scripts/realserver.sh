#!/usr/bin/env bash
# Starts and stops the real NFS v3 server for the tests: nfs-ganesha (VFS) on 127.0.0.1
# exporting a tree built in STATEDIR, with rpcbind started only when no portmapper runs.
#   realserver.sh start STATEDIR    realserver.sh stop STATEDIR
# STATEDIR/env gets KEY=VALUE lines the tests read (tests/common/realserver.h):
#   AVAILABLE (1 or 0, with REASON), HOST, NFS_PORT, MOUNT_PORT, EXPORT, TREE, SMALL_EXPORT,
#   SMALL_TREE, MANIFEST, BIG_DIR, BIG_COUNT, DIR250, RPCBIND_STARTED, GANESHA_PID, OWNER.
# One server serves the whole machine (port 2049 and the portmapper registration are
# unique): a second build tree that starts while it runs shares it, and the last one to
# stop ends it. Only processes started by this script are ever signalled.
set -uo pipefail

HOST=127.0.0.1
NFS_PORT=2049
MOUNT_PORT=20048
BIG_COUNT=100000
RUNDIR=${KV_REALSERVER_RUNDIR:-/tmp/kvnfsc-realserver}
HERE=$(cd "$(dirname "$0")" && pwd)

usage() { echo "usage: $0 start|stop STATEDIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
CMD=$1
STATE=$(mkdir -p "$2" && cd "$2" && pwd) || usage
USER_TAG=$(printf '%s' "$STATE" | cksum | cut -d' ' -f1)

log() { echo "realserver: $*" >&2; }

# pid $1 is alive (not a zombie waiting to be reaped) and runs the program named $2
pid_is() {
  [[ -n "$1" && -r /proc/$1/comm ]] || return 1
  [[ $(cat "/proc/$1/comm" 2>/dev/null) == "$2"* ]] || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

portmapper_up() { timeout 5 rpcinfo -p "$HOST" >/dev/null 2>&1; }
tcp_open() { timeout 2 bash -c ": </dev/tcp/$1/$2" 2>/dev/null; }
registered() {  # both MOUNT v3 and NFS v3 registered over TCP
  local out
  out=$(timeout 5 rpcinfo -p "$HOST" 2>/dev/null) || return 1
  grep -Eq '^ *100005 +3 +tcp ' <<<"$out" && grep -Eq '^ *100003 +3 +tcp ' <<<"$out"
}

# Sends TERM to a pid we started, then KILL if it has not gone after ~10 s.
end_pid() {
  local pid=$1 name=$2 i
  pid_is "$pid" "$name" || return 0
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 100); do
    pid_is "$pid" "$name" || return 0
    sleep 0.1
  done
  log "$name ($pid) ignored TERM; killing"
  kill -KILL "$pid" 2>/dev/null
}

envval() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n1; }

write_env() {  # lines on stdin -> STATE/env, atomically
  cat >"$STATE/env.tmp" && mv "$STATE/env.tmp" "$STATE/env"
}

unavailable() {
  log "cannot provide the real server: $1"
  printf 'AVAILABLE=0\nREASON=%s\nHOST=%s\n' "$1" "$HOST" | write_env
  # Locally the tests skip with the reason; under CI the fixture itself fails.
  [[ ${CI:-} == true ]] && exit 1
  exit 0
}

# Ends what an earlier start from STATEDIR left running (the pids it recorded).
stop_own() {
  local dir=$1
  end_pid "$(cat "$dir/ganesha.pid" 2>/dev/null)" ganesha.nfsd
  if [[ -f $dir/rpcbind.started ]]; then
    end_pid "$(cat "$dir/rpcbind.started" 2>/dev/null)" rpcbind
  fi
  rm -f "$dir/ganesha.pid" "$dir/rpcbind.started"
}

# Ends the machine-wide server recorded in RUNDIR (its pids are kept there as well, in case
# the owner's build tree has gone) and forgets it with its users.
stop_recorded() {
  local owner gpid="" rpid=""
  owner=$(cat "$RUNDIR/owner" 2>/dev/null)
  [[ -n $owner && -d $owner ]] && stop_own "$owner"
  [[ -f $RUNDIR/pids ]] && read -r gpid rpid <"$RUNDIR/pids"
  end_pid "${gpid:-}" ganesha.nfsd
  end_pid "${rpid:-}" rpcbind
  rm -f "$RUNDIR/owner" "$RUNDIR/pids" "$RUNDIR"/users/*
}

# The recorded server runs and answers. On a loaded machine one probe can time out while
# the server is fine, so the probes are tried three times before it counts as broken.
owner_alive() {
  local owner i
  owner=$(cat "$RUNDIR/owner" 2>/dev/null) || return 1
  [[ $(envval "$owner/env" AVAILABLE) == 1 ]] || return 1
  for i in 1 2 3; do
    pid_is "$(cat "$owner/ganesha.pid" 2>/dev/null)" ganesha.nfsd || return 1
    registered && tcp_open "$HOST" "$NFS_PORT" && return 0
    sleep 1
  done
  return 1
}

start_server() {
  command -v ganesha.nfsd >/dev/null || unavailable "ganesha.nfsd is not installed (scripts/install-deps.sh)"
  command -v rpcinfo >/dev/null || unavailable "rpcinfo (rpcbind) is not installed (scripts/install-deps.sh)"
  [[ $(id -u) -eq 0 ]] || unavailable "nfs-ganesha must run as root"

  stop_own "$STATE"
  if tcp_open "$HOST" "$NFS_PORT"; then
    unavailable "port $NFS_PORT on $HOST is taken by a server this fixture did not start"
  fi

  local tree=$STATE/tree small=$STATE/small manifest=$STATE/manifest.tsv t0=$SECONDS
  rm -rf "$tree" "$small"
  python3 "$HERE/make-test-tree.py" "$tree" "$small" "$manifest" ||
    unavailable "building the test tree failed"
  log "tree built in $((SECONDS - t0)) s"

  local rpcbind_started=0
  if ! portmapper_up; then
    rpcbind -w -f </dev/null >"$STATE/rpcbind.log" 2>&1 9>&- &
    echo $! >"$STATE/rpcbind.started"
    rpcbind_started=1
    local i
    for i in $(seq 1 50); do portmapper_up && break; sleep 0.1; done
    portmapper_up || { stop_own "$STATE"; unavailable "rpcbind did not come up"; }
  fi

  # The object cache holds the whole tree: with the default high-water mark (100000
  # entries, below the tree's size) entries are recycled while concurrent listings of
  # big100k run, the likely cause of one listing that came back with 100069 entries.
  cat >"$STATE/ganesha.conf" <<EOF
NFS_CORE_PARAM { Protocols = 3; NFS_Port = $NFS_PORT; MNT_Port = $MOUNT_PORT; Bind_Addr = $HOST;
  Enable_NLM = false; Enable_RQUOTA = false; }
NFSV4 { Graceless = true; }
EXPORT { Export_Id = 1; Path = $tree; Pseudo = $tree; Protocols = 3; Access_Type = RO;
  Squash = No_Root_Squash; SecType = sys; Transports = TCP, UDP; FSAL { Name = VFS; } }
EXPORT { Export_Id = 2; Path = $small; Pseudo = $small; Protocols = 3; Access_Type = RO;
  Squash = No_Root_Squash; SecType = sys; Transports = TCP, UDP; FSAL { Name = VFS; } }
LOG { Default_Log_Level = WARN; }
MDCACHE { Entries_HWMark = 400000; }
EOF
  # -F keeps it in the foreground, so $! is the server's own pid; the daemons must not
  # inherit the lock descriptor (fd 9), or they would hold the lock for their lifetime.
  ganesha.nfsd -F -f "$STATE/ganesha.conf" -L "$STATE/ganesha.log" -p "$STATE/ganesha.run.pid" \
    -N NIV_WARN </dev/null >>"$STATE/ganesha.out" 2>&1 9>&- &
  local gpid=$!
  echo "$gpid" >"$STATE/ganesha.pid"

  local deadline=$((SECONDS + 60))
  until registered && tcp_open "$HOST" "$NFS_PORT"; do
    if ! pid_is "$gpid" ganesha.nfsd; then
      stop_own "$STATE"
      unavailable "ganesha.nfsd exited at start-up (see $STATE/ganesha.log)"
    fi
    if ((SECONDS >= deadline)); then
      stop_own "$STATE"
      unavailable "MOUNT v3 and NFS v3 not registered with the portmapper after 60 s"
    fi
    sleep 0.2
  done

  write_env <<EOF
AVAILABLE=1
HOST=$HOST
NFS_PORT=$NFS_PORT
MOUNT_PORT=$MOUNT_PORT
EXPORT=$tree
TREE=$tree
SMALL_EXPORT=$small
SMALL_TREE=$small
MANIFEST=$manifest
BIG_DIR=big100k
BIG_COUNT=$BIG_COUNT
DIR250=dir250
RPCBIND_STARTED=$rpcbind_started
GANESHA_PID=$gpid
OWNER=$STATE
EOF
  echo "$STATE" >"$RUNDIR/owner"
  echo "$gpid $(cat "$STATE/rpcbind.started" 2>/dev/null)" >"$RUNDIR/pids"
  log "ganesha.nfsd $gpid serving $tree and $small (rpcbind started: $rpcbind_started) after $((SECONDS - t0)) s"
}

# A user entry holds the pid of the process that ran start (ctest); entries of runs that
# ended without a stop (interrupted) are dropped, so they do not keep the server alive.
add_user() { echo "$PPID" >"$RUNDIR/users/$USER_TAG"; }
prune_users() {
  local f pid
  for f in "$RUNDIR"/users/*; do
    [[ -f $f ]] || continue
    pid=$(cat "$f" 2>/dev/null)
    [[ -n $pid && -d /proc/$pid ]] || rm -f "$f"
  done
}

do_start() {
  mkdir -p "$RUNDIR/users"
  exec 9>"$RUNDIR/lock"
  flock -w 600 9 || unavailable "timed out waiting for $RUNDIR/lock"
  prune_users
  if owner_alive; then
    # A live server (another build tree's, or our own left by an interrupted run) is
    # used as it is: restarting it would pull it from under its other users.
    local owner
    owner=$(cat "$RUNDIR/owner")
    if [[ $owner != "$STATE" ]]; then
      stop_own "$STATE"
      sed "s|^OWNER=.*|OWNER=$owner|" "$owner/env" | write_env
    fi
    add_user
    log "using the running server started for $owner"
    return
  fi
  # None runs, or a dead or broken one: end what is left of it and start afresh.
  stop_recorded
  start_server
  add_user
}

do_stop() {
  [[ -d $RUNDIR ]] || { stop_own "$STATE"; return; }
  exec 9>"$RUNDIR/lock"
  flock -w 600 9 || { log "timed out waiting for $RUNDIR/lock"; exit 1; }
  rm -f "$RUNDIR/users/$USER_TAG"
  prune_users
  local owner
  owner=$(cat "$RUNDIR/owner" 2>/dev/null)
  # While other runs use the server it stays, even if a probe fails now: ending it would
  # fail their tests, and the next start repairs a server that is really broken. The
  # owner's pids and env stay with it too (later starts check the server through them).
  if [[ -n $(ls -A "$RUNDIR/users" 2>/dev/null) ]]; then
    log "other build trees still use the server of $owner; leaving it running"
    [[ $owner == "$STATE" ]] && return
  else
    stop_recorded
  fi
  stop_own "$STATE"  # a start that never became the owner
  rm -f "$STATE/env"
}

case $CMD in
  start) do_start ;;
  stop) do_stop ;;
  *) usage ;;
esac
