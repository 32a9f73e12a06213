#!/bin/sh
# A real NFS host for the namespace tests: rpcbind and nfs-ganesha (config DIR/ganesha.conf)
# inside a network namespace. Run it as
#   ip netns exec NS unshare --mount --propagation private sh real_host.sh DIR
# so that the daemons' sockets, locks and state under /run and /var/lib/nfs live on
# private tmpfs mounts and never meet the machine's own rpcbind or ganesha.
# SIGTERM stops both daemons (ganesha first) and the script.
dir=$1
mount -t tmpfs kvnfsc-run /run || exit 1
mount -t tmpfs kvnfsc-nfs /var/lib/nfs || exit 1
mkdir -p /run/ganesha /run/rpcbind /var/lib/nfs/ganesha
rpcbind -f -w &
rp=$!
# ganesha registers with the portmapper when it starts: give rpcbind its socket first.
i=0
while [ ! -S /run/rpcbind.sock ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
ganesha.nfsd -F -f "$dir/ganesha.conf" -L "$dir/ganesha.log" -p "$dir/ganesha.pid" -N NIV_WARN &
gp=$!
trap 'kill $gp; wait $gp; kill $rp; wait $rp; exit 0' TERM INT
echo "started rpcbind $rp ganesha $gp"
wait
