#!/usr/bin/env bash
# End-to-end backups over SSH and rclone, each next to its floor (the same tool lines run by
# hand) and, over SSH, next to rsnapshot: an initial, an unchanged and a 1 %-changed run on two
# data sets made here deterministically (20,000 files of 165 MiB; 20 files of 1 GiB), a prune
# of 5,000 snapshots and `skarvel --version`. Prints a Markdown report and writes it to
# bench/results/<date>-<short rev>.md.
#
#   bash bench/e2e.sh [PATH/TO/skarvel]
#
# Without an argument skarvel is built (Release, -j 3) in a temporary directory from the
# repository this script lives in. Needs root (a private sshd on loopback); installs what it
# is missing with apt-get. The data sets, the destinations and the servers' files live in a
# fresh directory under /tmp, or in SKARVEL_E2E_WORK when that is set (the data sets are then
# kept there and reused by the next run; the destinations are removed). SKARVEL_E2E_DAV_FILES
# sets the size of the small-file slice backed up over WebDAV (default 300, see README).
# Exits non-zero when a run fails or leaves the wrong snapshots behind.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
repo="$(dirname "$(dirname "$self")")"

if [[ "$(id -u)" -ne 0 ]]; then
  echo "e2e: run as root (a private sshd; root's known_hosts entry is cleaned up)" >&2
  exit 1
fi

# Debian packages this harness drives, installed when any is missing.
packages=(rsync openssh-client openssh-server rclone rsnapshot strace time python3 cmake ninja-build
  g++)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "e2e: installing ${missing[*]} ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  apt_log="$(mktemp /tmp/skarvel-e2e-apt.XXXXXX)"
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$apt_log" 2>&1; then
    cat "$apt_log" >&2
    rm -f "$apt_log"
    exit 1
  fi
  rm -f "$apt_log"
fi

if [[ -n "${SKARVEL_E2E_WORK:-}" ]]; then
  mkdir -p "$SKARVEL_E2E_WORK"
  T="$(readlink -f "$SKARVEL_E2E_WORK")"
  keep_data=1
else
  T="$(mktemp -d /tmp/skarvel-e2e.XXXXXX)"
  keep_data=0
fi
chmod 700 "$T"
# Everything but the data sets is made fresh for every run of the harness.
rm -rf "$T/run"
mkdir -p "$T/run" "$T/data"
R="$T/run"

server_pids=()
ssh_known=""
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$ssh_known" ]]; then
    ssh-keygen -R "$ssh_known" >/dev/null 2>&1 || true
  fi
  if ((keep_data)); then
    # The logs of the last run stay for a look; the destinations go.
    rm -rf "$T/logs"
    mv "$R/logs" "$T/logs" 2>/dev/null || true
    rm -rf "$R"
  else
    rm -rf "$T"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_name=e2e
jobs=3
# shellcheck source=bench/build_skarvel.sh
source "$repo/bench/build_skarvel.sh"
bench_skarvel "$@"

free_port() { # ADDRESS
  /usr/bin/python3 -c 'import socket, sys
s = socket.socket()
s.bind((sys.argv[1], 0))
print(s.getsockname()[1])' "$1"
}

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# The SSH server: its own host key and authorized key, on a loopback address of its own (so
# that no known_hosts entry of another run is in the way) and a free high port.
ssh-keygen -q -t ed25519 -N '' -C skarvel-e2e -f "$R/hostkey"
ssh-keygen -q -t ed25519 -N '' -C skarvel-e2e -f "$R/userkey"
cp "$R/userkey.pub" "$R/authorized_keys"
mkdir -p /run/sshd
started=0
for _ in 1 2 3 4 5; do
  ssh_host="127.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))"
  ssh_port="$(free_port "$ssh_host")"
  ssh_known="[$ssh_host]:$ssh_port"
  ssh-keygen -R "$ssh_known" >/dev/null 2>&1 || true
  cat >"$R/sshd_config" <<EOF
Port $ssh_port
ListenAddress $ssh_host
HostKey $R/hostkey
AuthorizedKeysFile $R/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 100
Subsystem sftp internal-sftp
PidFile $R/sshd.pid
EOF
  rm -f "$R/sshd.pid"
  # sshd listens before it detaches, so a zero exit means it accepts connections.
  if /usr/sbin/sshd -f "$R/sshd_config" -E "$R/sshd.log"; then
    for _ in $(seq 100); do
      [[ -s "$R/sshd.pid" ]] && break
      sleep 0.05
    done
    server_pids+=("$(cat "$R/sshd.pid")")
    started=1
    break
  fi
done
if ((!started)); then
  echo "e2e: sshd did not start:" >&2
  cat "$R/sshd.log" >&2
  exit 1
fi

# The WebDAV server, with a login of its own; rclone finds the remote "dav" in the
# environment, both for skarvel's rclone and for the floor's.
: >"$R/rclone-empty.conf"
export RCLONE_CONFIG="$R/rclone-empty.conf"
dav_port="$(free_port 127.0.0.1)"
dav_pass="dav-$RANDOM$RANDOM$RANDOM"
mkdir -p "$R/dav"
# The login goes in rclone's environment (RCLONE_USER, RCLONE_PASS), not on its command line.
RCLONE_USER=bench RCLONE_PASS="$dav_pass" rclone serve webdav "$R/dav" \
  --addr "127.0.0.1:$dav_port" >"$R/dav.log" 2>&1 &
server_pids+=("$!")
for i in $(seq 100); do
  port_open 127.0.0.1 "$dav_port" && break
  if ((i == 100)); then
    echo "e2e: rclone serve webdav did not start:" >&2
    cat "$R/dav.log" >&2
    exit 1
  fi
  sleep 0.1
done
export RCLONE_CONFIG_DAV_TYPE=webdav RCLONE_CONFIG_DAV_URL="http://127.0.0.1:$dav_port"
export RCLONE_CONFIG_DAV_USER=bench
RCLONE_CONFIG_DAV_PASS="$(printf '%s' "$dav_pass" | rclone obscure -)"
export RCLONE_CONFIG_DAV_PASS

# Named after the revision skarvel was built from, as its --version says, else the checkout's.
rev="$("$skarvel" --version | sed -n 's/^skarvel [^ ]* (\([0-9a-f]\{7,\}\)[,)].*/\1/p')"
[[ -n "$rev" ]] || rev="$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
mkdir -p "$repo/bench/results"
out="$repo/bench/results/$(date -u +%Y-%m-%d)-$rev.md"

# The sections to run, a comma list (SKARVEL_E2E_SECTIONS, default all): core (the rows above),
# btrfs (bench/e2e_btrfs.sh), s3.
sections=",${SKARVEL_E2E_SECTIONS:-core,btrfs,s3},"
if [[ $sections == *,core,* ]]; then
  /usr/bin/python3 "$repo/bench/e2e.py" --work "$T" --skarvel "$skarvel" --rev "$rev" \
    --ssh-host "$ssh_host" --ssh-port "$ssh_port" --key "$R/userkey" --sshd-log "$R/sshd.log" \
    --dav-root "$R/dav" --dav-files "${SKARVEL_E2E_DAV_FILES:-300}" --out "$out"
else
  printf '# End-to-end benchmark, %s (%s)\n' "$(date -u +%Y-%m-%d)" "$rev" >"$out"
fi
if [[ $sections == *,btrfs,* ]]; then
  bash "$repo/bench/e2e_btrfs.sh" "$T" "$skarvel" "$ssh_host" "$ssh_port" "$R/userkey" "$out"
fi
if [[ $sections == *,s3,* ]]; then
  bash "$repo/bench/e2e_s3.sh" "$skarvel" "$T" "$rev" "$out"
fi
echo "e2e: report written to $out" >&2
