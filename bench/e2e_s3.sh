#!/usr/bin/env bash
# The s3 section of bench/e2e.sh: skarvel against its floor (the rclone lines skarvel showed,
# replayed) on a private Ceph RADOS Gateway on loopback (tests/support/ceph.sh), on the data
# sets of the core rows. Appends its Markdown to REPORT (starting it when it is not there).
#
#   bash bench/e2e_s3.sh SKARVEL WORK REV REPORT
#
# WORK is bench/e2e.sh's directory: the data sets are made (or reused) in WORK/data, the
# gateway's state lives in WORK/run/s3 and goes with it. SKARVEL_E2E_S3_FILES sets the size of
# the small-file slice (default 2000, see the README). Installs Ceph's packages when missing;
# needs root. Stops exactly the daemons it started.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
repo="$(dirname "$(dirname "$self")")"
skarvel=$1 work=$2 rev=$3 report=$4

packages=(ceph-mon ceph-osd radosgw uuid-runtime iproute2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "e2e s3: installing ${missing[*]} ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

gw="$work/run/s3"
rm -rf "$gw"
mkdir -p "$gw"
access=SKARVELBENCH
secret="bench-$RANDOM$RANDOM$RANDOM"
port="$(free_port)"
stop_gateway() {
  local daemon pid
  for daemon in rgw osd mon; do
    pid="$(cat "$gw/state/run/$daemon.pid" 2>/dev/null || true)"
    # Only our own daemon: its command line names our configuration.
    if [[ -n "$pid" ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$gw/state/"; then
      kill "$pid" 2>/dev/null || true
      while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    fi
  done
}
trap stop_gateway EXIT
# Room for two tools' snapshots of the 1 GiB set, and deleted objects freed within seconds.
if ! SKARVEL_CEPH_MEMSTORE_BYTES=$((8 << 30)) SKARVEL_CEPH_GC_PERIOD=5 \
  bash "$repo/tests/support/ceph.sh" "$gw/state" "$port" "$(free_port)" "$access" "$secret" \
  >"$gw/start.log" 2>&1; then
  echo "e2e s3: the gateway did not start:" >&2
  cat "$gw/start.log" >&2
  exit 1
fi

: >"$gw/rclone-empty.conf"
# The floor's rclone reaches the gateway as skarvel's does: an on-the-fly remote ":s3:" from the
# environment, and no AWS_CA_BUNDLE (rclone's S3 client cannot load one).
RCLONE_CONFIG="$gw/rclone-empty.conf" RCLONE_S3_PROVIDER=Other RCLONE_S3_ENV_AUTH=false \
  RCLONE_S3_ACCESS_KEY_ID="$access" RCLONE_S3_SECRET_ACCESS_KEY="$secret" \
  RCLONE_S3_ENDPOINT="http://127.0.0.1:$port" AWS_CA_BUNDLE="" SKARVEL_BENCH_S3_SECRET="$secret" \
  /usr/bin/python3 "$repo/bench/e2e_s3.py" --work "$work" --skarvel "$skarvel" --rev "$rev" \
  --endpoint "http://127.0.0.1:$port" --access-key "$access" \
  --small-files "${SKARVEL_E2E_S3_FILES:-2000}" --out "$report"
