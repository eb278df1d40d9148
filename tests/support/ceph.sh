#!/usr/bin/env bash
# Starts a private single-node Ceph cluster with an S3 gateway for the tests, without systemd:
# one monitor, one OSD on memstore and radosgw (beast) on 127.0.0.1:PORT, all state in DIR.
#   ceph.sh DIR PORT MON_PORT ACCESS_KEY SECRET_KEY
# Prints nothing on success; DIR/run/{mon,osd,rgw}.pid hold the daemons' pids, which the caller
# stops one at a time (rgw, osd, mon). The gateway is ready when radosgw's own pid listens on
# PORT (another cluster on a taken port would otherwise answer). SKARVEL_CEPH_MEMSTORE_BYTES
# (1 GiB) sizes the OSD, SKARVEL_CEPH_GC_PERIOD (3600 s) how often deleted data is freed.
set -euo pipefail
dir=$1 port=$2 mon_port=$3 access=$4 secret=$5
mkdir -p "$dir/run" "$dir/log" "$dir/mon" "$dir/osd"
conf=$dir/ceph.conf
fsid=$(uuidgen)
cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon warn on pool no redundancy = false
osd objectstore = memstore
memstore device bytes = ${SKARVEL_CEPH_MEMSTORE_BYTES:-1073741824}
paxos propose interval = 0.01
paxos min wait = 0.01
ms bind retry count = 1
rgw gc obj min wait = 0
rgw gc processor period = ${SKARVEL_CEPH_GC_PERIOD:-3600}
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
keyring = /dev/null
crash dir = $dir/crash
[mon.a]
mon data = $dir/mon
[osd.0]
osd data = $dir/osd
[client.rgw]
ms mon client mode = crc
rgw frontends = beast endpoint=127.0.0.1:$port
rgw data = $dir/rgw
CONF
ceph=(--conf "$conf")

monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
ceph-mon "${ceph[@]}" -i a --mkfs --monmap "$dir/monmap" >"$dir/log/mkfs-mon.out" 2>&1
ceph-mon "${ceph[@]}" -i a -f >"$dir/log/mon.out" 2>&1 </dev/null &
echo $! >"$dir/run/mon.pid"

osd_uuid=$(uuidgen)
id=$(timeout 20 ceph "${ceph[@]}" osd new "$osd_uuid" 2>"$dir/log/osd-new.err")
ceph-osd "${ceph[@]}" -i "$id" --mkfs --osd-uuid "$osd_uuid" >"$dir/log/mkfs-osd.out" 2>&1
ceph-osd "${ceph[@]}" -i "$id" -f >"$dir/log/osd.out" 2>&1 </dev/null &
echo $! >"$dir/run/osd.pid"

radosgw "${ceph[@]}" -n client.rgw -f >"$dir/log/rgw.out" 2>&1 </dev/null &
rgw=$!
echo $rgw >"$dir/run/rgw.pid"

# Ready when our radosgw listens on the port (it creates its pools first).
for _ in $(seq 600); do
  if ! kill -0 "$rgw" 2>/dev/null; then
    echo "radosgw exited: $(tail -3 "$dir/log/rgw.out" "$dir/log/client.rgw.log" 2>/dev/null)" >&2
    exit 1
  fi
  if ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$rgw,"; then
    break
  fi
  sleep 0.05
done
ss -Hltnp "sport = :$port" | grep -q "pid=$rgw," || { echo "radosgw is not listening on $port" >&2; exit 1; }
timeout 20 radosgw-admin "${ceph[@]}" -n client.rgw user create --uid=skarvel --display-name=skarvel \
  --access-key="$access" --secret-key="$secret" >"$dir/log/user.out" 2>&1
