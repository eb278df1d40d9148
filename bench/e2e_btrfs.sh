#!/usr/bin/env bash
# The btrfs section of bench/e2e.sh, which runs it after the core rows with the private sshd it
# started: mounts a btrfs loop image (sparse, under the run's folder), measures skarvel's
# copy-on-write and hard-link snapshots and restic on it (bench/e2e_btrfs.py, locally and over
# SSH) and appends the section to the report. Installs btrfs-progs and restic when missing.
#
#   bash bench/e2e_btrfs.sh WORK SKARVEL SSH_HOST SSH_PORT KEY REPORT
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
here="$(dirname "$self")"
T="$1" skarvel="$2" ssh_host="$3" ssh_port="$4" key="$5" out="$6"

missing=()
for p in btrfs-progs restic; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "e2e btrfs: installing ${missing[*]} ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
fi

image="$T/run/btrfs.img"
mnt="$T/run/btrfs"
mkdir -p "$mnt"
truncate -s 12G "$image"
mkfs.btrfs -q -f "$image"
mount -o loop "$image" "$mnt"
cleanup() {
  umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  rm -f "$image"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

/usr/bin/python3 "$here/e2e_btrfs.py" --work "$T" --mount "$mnt" --skarvel "$skarvel" \
  --ssh-host "$ssh_host" --ssh-port "$ssh_port" --key "$key" --out "$out"
