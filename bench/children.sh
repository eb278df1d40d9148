#!/usr/bin/env bash
# Counts the programs one `skarvel run` starts, by kind, the SSH logins the server accepted and
# the Secret Service calls it makes, for an encrypted FTP target with ten sources, for an SSH
# target that prunes (with its shared connection and with `ssh_multiplex = false`), and for an
# rclone target on a local path that prunes.
#
#   bash bench/children.sh [PATH/TO/skarvel]
#
# CHILDREN_KEEP=DIR keeps the strace logs, run outputs and the bus monitor log in DIR.
# Without an argument skarvel is built (Release) in a temporary directory from the repository
# this script lives in. Prints a Markdown table; exits non-zero when a run fails or leaves the
# wrong snapshots behind. Needs root (sshd), and the packages of scripts/install-deps.sh; strace
# is installed here when it is missing.
#
# Every program executed anywhere below the run is counted (rsync's ssh included) as one
# successful execve, named by the basename of the executed file. A later exec of the skarvel
# binary itself is its askpass hand-off and is counted as "skarvel (askpass)". Keyring traffic
# is read from dbus-monitor on the private session bus, between two marker signals sent around
# each run.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
repo="$(dirname "$(dirname "$self")")"

# ── Inside the private session bus ──────────────────────────────────────────────────────────
# Called as: children.sh --in-session WORKDIR SKARVEL. Starts the keyring and the monitor,
# plants the secrets, runs every case and writes WORKDIR/results.tsv (case, kind, count).

wait_for() { # TRIES COMMAND... — retries every 0.1 s
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}

monitor_has() { grep -qF "string \"$1\"" "$W/monitor.log"; }

mark() { # sends a marker signal and waits until the monitor has written it
  dbus-send --session --type=signal /org/skarvel/Bench org.skarvel.Bench.Mark "string:$1"
  wait_for 100 monitor_has "$1" || {
    echo "children: the monitor never saw the marker $1" >&2
    return 1
  }
}

# "kind<TAB>count" for every successful execve in an strace log, the traced program itself
# (the first exec) left out; then "command rclone SUBCOMMAND<TAB>count" for the rclone ones.
count_execs() { # TRACE SKARVEL
  awk -v self="$(basename "$2")" '
    function path_of(line) {
      if (!match(line, /execve\("([^"\\]|\\.)*"/)) return ""
      return substr(line, RSTART + 8, RLENGTH - 9)
    }
    function done(line, path, n, parts, kind) {
      path = path_of(line)
      if (!root_seen) { root_seen = 1; root = path; return }
      n = split(path, parts, "/")
      kind = parts[n]
      if (kind == self) kind = "skarvel (askpass)"
      count[kind]++
      # argv[1] of rclone is its subcommand.
      if (kind == "rclone" && match(line, /\["([^"\\]|\\.)*", "[a-z]+"/)) {
        n = split(substr(line, RSTART, RLENGTH), parts, "\"")
        sub_count[parts[n - 1]]++
      }
    }
    $2 ~ /^execve\(/ {
      if ($0 ~ /<unfinished \.\.\.>$/) { pending[$1] = $0; next }
      if ($0 ~ / = 0$/) done($0)
      next
    }
    /<\.\.\. execve resumed>/ {
      if (!($1 in pending)) { print "unpaired execve in the trace: " $0 > "/dev/stderr"; bad = 1; next }
      if ($0 ~ / = 0$/) done(pending[$1])
      delete pending[$1]
    }
    END {
      if (bad || !root_seen) exit 1
      if (root !~ ("/" self "$")) { print "the trace starts with " root > "/dev/stderr"; exit 1 }
      for (kind in count) printf "%s\t%d\n", kind, count[kind]
      for (s in sub_count) printf "command rclone %s\t%d\n", s, sub_count[s]
    }' "$1" |
    sort
}

# "keyring KIND<TAB>count" for the Secret Service method calls between two markers.
count_keyring() { # START END
  awk -v start="string \"$1\"" -v end="string \"$2\"" '
    index($0, start) { inside = 1; next }
    index($0, end) { inside = 0; next }
    inside && /^method call / && /interface=org\.freedesktop\.Secret\./ {
      match($0, /member=[A-Za-z]+/)
      count[substr($0, RSTART + 7, RLENGTH - 7)]++
    }
    END { for (m in count) printf "keyring %s\t%d\n", m, count[m] }' "$W/monitor.log" |
    sort
}

snapshot_count_ssh() { # DIR
  find "$1" -mindepth 1 -maxdepth 1 -type d -name '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*' |
    wc -l
}

logins_so_far() { grep -c 'Accepted ' "$W/sshd.log" || true; }

measured_run() { # LABEL CONFIG TARGET
  local label=$1 config=$2 target=$3 n=$((++runs)) logins_before
  logins_before="$(logins_so_far)"
  # Snapshot names have one-second resolution; keep every run in a second of its own.
  sleep 1.1
  mark "start-$n"
  local rc=0
  strace -f -qq -e trace=execve -o "$W/trace.$n" \
    "$SKARVEL" -c "$config" run -t "$target" >"$W/run.$n.log" 2>&1 || rc=$?
  mark "end-$n"
  if ((rc != 0)); then
    echo "children: run $n ($label) exited $rc:" >&2
    cat "$W/run.$n.log" >&2
    return 1
  fi
  {
    count_execs "$W/trace.$n" "$SKARVEL"
    count_keyring "start-$n" "end-$n"
    printf 'logins\t%d\n' "$(($(logins_so_far) - logins_before))"
  } | sed "s/^/$label\t/" >>"$W/results.tsv"
}

in_session() {
  W=$1 SKARVEL=$2
  exec 2>&3 3>&- # our own errors to the caller's stderr, the bus daemon's stay in its log
  export HOME="$W/home" XDG_RUNTIME_DIR="$W/runtime"
  unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME DISPLAY SSH_AUTH_SOCK SSH_ASKPASS
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"

  local keyring_pid monitor_pid
  printf 'bench' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$W/keyring.log" 2>&1 &
  keyring_pid=$!
  dbus-monitor --session >"$W/monitor.log" 2>&1 &
  monitor_pid=$!
  # shellcheck disable=SC2064 # the pids are fixed now
  trap "kill $monitor_pid $keyring_pid 2>/dev/null || true" EXIT
  wait_for 100 secrets_owned || {
    echo "children: the keyring daemon did not start" >&2
    cat "$W/keyring.log" >&2
    return 1
  }
  mark ready

  local field value
  for field in password crypt_password crypt_salt; do
    value="$(cat "$W/secret.$field")"
    printf '%s' "$value" | secret-tool store --label=x service skarvel username "ftpbench/$field"
    [[ "$(secret-tool lookup service skarvel username "ftpbench/$field")" == "$value" ]] || {
      echo "children: the keyring did not keep ftpbench/$field" >&2
      return 1
    }
  done

  : >"$W/results.tsv"
  runs=0
  local k listed
  for k in 1 2; do
    measured_run "FTP, encrypted, 10 sources, run $k" "$W/ftp/skarvel.toml" ftpbench
    listed="$("$SKARVEL" -c "$W/ftp/skarvel.toml" list -t ftpbench |
      grep -cE '[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}' || true)"
    if [[ "$listed" != "$k" ]]; then
      echo "children: after FTP run $k the target lists $listed snapshots, not $k" >&2
      return 1
    fi
  done
  if [[ -n "$(find "$W/ftp-root" -name 's[01][0-9]' -o -name 'note*.txt')" ]]; then
    echo "children: plain source names on the FTP server; the target is not encrypted" >&2
    return 1
  fi

  local config label dir
  for config in ssh ssh-separate; do
    label="SSH"
    dir=sshbench
    if [[ "$config" == ssh-separate ]]; then
      label="SSH, ssh_multiplex = false"
      dir=sshbench-separate
    fi
    for k in 1 2 3; do
      measured_run "$label, keep_last 2, run $k" "$W/$config/skarvel.toml" "$dir"
      local want=$((k < 2 ? k : 2)) have
      have="$(snapshot_count_ssh "$W/ssh-dest/$dir")"
      if [[ "$have" != "$want" ]]; then
        echo "children: after $label run $k there are $have snapshots, not $want" >&2
        return 1
      fi
    done
  done

  for k in 1 2 3; do
    measured_run "rclone local path, keep_last 2, run $k" "$W/rclone/skarvel.toml" rclonebench
    local want=$((k < 2 ? k : 2)) have
    have="$(snapshot_count_ssh "$W/rclone-dest/rclonebench")"
    if [[ "$have" != "$want" ]]; then
      echo "children: after rclone run $k there are $have snapshots, not $want" >&2
      return 1
    fi
  done
}

if [[ "${1:-}" == "--in-session" ]]; then
  in_session "$2" "$3"
  exit
fi

# ── Setup, servers and the report ───────────────────────────────────────────────────────────

if [[ "$(id -u)" -ne 0 ]]; then
  echo "children: run as root (sshd, and root's known_hosts entry is cleaned up)" >&2
  exit 1
fi
if ! command -v strace >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends strace >/dev/null
fi
for tool in rsync ssh ssh-keygen rclone secret-tool gnome-keyring-daemon dbus-run-session \
  dbus-monitor dbus-send /usr/sbin/sshd /usr/bin/python3; do
  command -v "$tool" >/dev/null || {
    echo "children: $tool is missing; run scripts/install-deps.sh" >&2
    exit 1
  }
done

T="$(mktemp -d /tmp/skarvel-children.XXXXXX)"
chmod 700 "$T"
server_pids=()
session_pid=""
ssh_known=""
cleanup() {
  local pid
  if [[ -n "$session_pid" ]]; then
    kill -- "-$session_pid" 2>/dev/null || kill "$session_pid" 2>/dev/null || true
    wait "$session_pid" 2>/dev/null || true
  fi
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "$ssh_known" ]]; then
    ssh-keygen -R "$ssh_known" >/dev/null 2>&1 || true
  fi
  if [[ -n "${CHILDREN_KEEP:-}" && -d "$T" ]]; then
    mkdir -p "$CHILDREN_KEEP"
    cp "$T"/trace.* "$T"/run.*.log "$T"/monitor.log "$T"/results.tsv "$CHILDREN_KEEP"/ 2>/dev/null || true
  fi
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bench_name=children
jobs=4
# shellcheck source=bench/build_skarvel.sh
source "$repo/bench/build_skarvel.sh"
bench_skarvel "$@"

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start_server() { # NAME PORT LOG COMMAND... — in the background, until its port answers
  local name=$1 port=$2 log=$3
  shift 3
  "$@" >"$log" 2>&1 &
  local pid=$! i
  server_pids+=("$pid")
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if port_open "$port"; then return 0; fi
    sleep 0.1
  done
  echo "children: $name did not start on port $port:" >&2
  cat "$log" >&2
  exit 1
}

# Sources: small folders of a few files each.
make_folder() { # DIR FILES
  mkdir -p "$1"
  for ((f = 1; f <= $2; f++)); do
    printf 'note %d in %s\n' "$f" "$1" >"$1/note$f.txt"
  done
}
ftp_sources=""
for s in 01 02 03 04 05 06 07 08 09 10; do
  make_folder "$T/data/s$s" 3
  ftp_sources+="    \"$T/data/s$s\","$'\n'
done
make_folder "$T/data/docs" 5
make_folder "$T/data/photos" 5

# The FTP server and the encrypted FTP target; its three secrets come from the keyring.
ftp_port="$(free_port)"
ftp_password="ftp-$RANDOM$RANDOM"
mkdir -p "$T/ftp-root" "$T/ftp"
printf '%s' "$ftp_password" >"$T/secret.password"
printf '%s' "crypt-$RANDOM$RANDOM" >"$T/secret.crypt_password"
printf '%s' "salt-$RANDOM$RANDOM" >"$T/secret.crypt_salt"
start_server "pyftpdlib" "$ftp_port" "$T/ftpd.log" \
  /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$ftp_port" -w -d "$T/ftp-root" \
  -u bench -P "$ftp_password"
cat >"$T/ftp/skarvel.toml" <<EOF
[[target]]
name = "ftpbench"
backend = "ftp"
host = "127.0.0.1"
port = $ftp_port
user = "bench"
password = "keyring:"
dest = "backups"
sources = [
$ftp_sources]
crypt_password = "keyring:"
crypt_salt = "keyring:"
EOF

# The SSH server, logged in with a key, and the SSH target that keeps the last two snapshots.
ssh_port="$(free_port)"
ssh_known="[127.0.0.1]:$ssh_port"
ssh-keygen -R "$ssh_known" >/dev/null 2>&1 || true
ssh-keygen -q -t ed25519 -N '' -f "$T/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$T/userkey"
cp "$T/userkey.pub" "$T/authorized_keys"
cat >"$T/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $T/hostkey
AuthorizedKeysFile $T/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
StrictModes no
PidFile $T/sshd.pid
EOF
mkdir -p /run/sshd "$T/ssh-dest" "$T/ssh"
start_server "sshd" "$ssh_port" "$T/sshd.log" /usr/sbin/sshd -D -f "$T/sshd_config" -E "$T/sshd.log"
cat >"$T/ssh/skarvel.toml" <<EOF
[[target]]
name = "sshbench"
host = "127.0.0.1"
port = $ssh_port
user = "root"
key = "$T/userkey"
dest = "$T/ssh-dest"
sources = [
    "$T/data/docs",
    "$T/data/photos",
]

[target.retention]
keep_last = 2
EOF
mkdir -p "$T/ssh-separate" "$T/rclone" "$T/rclone-dest"
sed -e 's/^name = "sshbench"$/name = "sshbench-separate"/' \
  -e 's/^sources = \[$/ssh_multiplex = false\nsources = [/' \
  "$T/ssh/skarvel.toml" >"$T/ssh-separate/skarvel.toml"
cat >"$T/rclone/skarvel.toml" <<EOF
[[target]]
name = "rclonebench"
backend = "rclone"
host = ""
dest = "$T/rclone-dest"
sources = ["$T/data/docs"]

[target.retention]
keep_last = 2
EOF

# In a process group of its own (setsid), so that an interrupted benchmark stops the bus, the
# keyring, the monitor and a run in progress all at once.
setsid dbus-run-session -- bash "$self" --in-session "$T" "$skarvel" 3>&2 2>"$T/session.log" &
session_pid=$!
wait "$session_pid" || {
  session_pid=""
  echo "children: the measured runs failed" >&2
  exit 1
}
session_pid=""

# The table: one row per run, program kinds first (the usual ones in a fixed order, then any
# others by name), their total, then the keyring reads (Secret Service searches: one per
# lookup) and all Secret Service method calls; below it the rclone commands and the Secret
# Service calls by method.
awk -F'\t' '
  BEGIN {
    n = split("rsync|ssh|rclone|curl|notify-send|nmcli|sh|skarvel (askpass)", usual, "|")
    for (i = 1; i <= n; i++) rank[usual[i]] = i
  }
  !($1 in row_seen) { row_seen[$1] = 1; rows[++nrows] = $1 }
  $2 ~ /^command / {
    commands[$1] = commands[$1] (commands[$1] == "" ? "" : ", ") substr($2, 16) " " $3
    next
  }
  $2 == "logins" { logins[$1] = $3; next }
  $2 ~ /^keyring / {
    method = substr($2, 9)
    calls[$1] += $3
    if (method == "SearchItems") reads[$1] += $3
    by_method[$1] = by_method[$1] (by_method[$1] == "" ? "" : ", ") method " " $3
    next
  }
  {
    value[$1, $2] = $3
    kind_seen[$2] = 1
    total[$1] += $3
  }
  END {
    nk = 0
    for (i = 1; i <= n; i++) if (usual[i] in kind_seen) kinds[++nk] = usual[i]
    others = 0
    for (k in kind_seen) if (!(k in rank)) extra[++others] = k
    for (i = 2; i <= others; i++) # insertion sort of a handful of names
      for (j = i; j > 1 && extra[j - 1] > extra[j]; j--) {
        t = extra[j]; extra[j] = extra[j - 1]; extra[j - 1] = t
      }
    for (i = 1; i <= others; i++) kinds[++nk] = extra[i]

    line = "| case |"; rule = "| --- |"
    for (i = 1; i <= nk; i++) { line = line " " kinds[i] " |"; rule = rule " ---: |" }
    print line " children | SSH logins | keyring reads | Secret Service calls |"
    print rule " ---: | ---: | ---: | ---: |"
    for (r = 1; r <= nrows; r++) {
      line = "| " rows[r] " |"
      for (i = 1; i <= nk; i++) line = line " " (value[rows[r], kinds[i]] + 0) " |"
      print line " " (total[rows[r]] + 0) " | " (logins[rows[r]] + 0) " | " (reads[rows[r]] + 0) " | " (calls[rows[r]] + 0) " |"
    }
    printf "\nrclone commands:\n"
    for (r = 1; r <= nrows; r++)
      if (rows[r] in commands) printf "- %s: %s\n", rows[r], commands[rows[r]]
    printf "\nSecret Service calls by method:\n"
    for (r = 1; r <= nrows; r++)
      if (rows[r] in by_method) printf "- %s: %s\n", rows[r], by_method[rows[r]]
  }' "$T/results.tsv"
