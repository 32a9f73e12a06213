# shellcheck shell=bash
# Sourced by the benchmark scripts. start_relay NAME QUEUE [PREFIX...] starts kvrelay
# ($BUILD/kvrelay) in front of the real server's NFS and MOUNT ports (`get` reads the
# server's env file) with a bottleneck queue of QUEUE bytes, run under the words PREFIX
# (such as taskset -c 2,3) when given. It reads commands from its control port; its
# standard input stays open (the FIFO $BUILD/NAME.in, held on descriptor 7 by the calling
# script) so that it runs until it is stopped. Sets RELAY_PID and the relay's ports NFS,
# MNT and CTL; its output is in $BUILD/NAME.out.
# shellcheck disable=SC2034 # RELAY_PID, NFS, MNT and CTL are for the calling script
start_relay() {
  local name=$1 queue=$2
  shift 2
  local out=$BUILD/$name.out fifo=$BUILD/$name.in
  rm -f "$out" "$fifo"
  mkfifo "$fifo"
  "$@" "$BUILD/kvrelay" --forward "$(get HOST):$(get NFS_PORT)" \
    --forward "$(get HOST):$(get MOUNT_PORT)" --queue "$queue" --control 0 <"$fifo" >"$out" &
  RELAY_PID=$!
  exec 7>"$fifo"
  for _ in $(seq 100); do grep -q '^ready' "$out" 2>/dev/null && break; sleep 0.1; done
  NFS=$(awk '$1=="forward" && NR==1 {print $2}' "$out")
  MNT=$(awk '$1=="forward" && NR==2 {print $2}' "$out")
  CTL=$(awk '$1=="control" {print $2}' "$out")
}
