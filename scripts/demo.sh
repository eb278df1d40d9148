#!/usr/bin/env bash
# Backs up a sample folder twice with the built program to a folder of this machine's disk, then
# shows what each snapshot takes there: the second shares every unchanged file with the first
# as a hard link. Usage: scripts/demo.sh [PROGRAM]   (build/skarvel by default)
#   SKARVEL_DEMO_DIR   where the sample, the configuration and the backups go (/tmp/skarvel-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
skarvel=${1:-build/skarvel}
demo=${SKARVEL_DEMO_DIR:-/tmp/skarvel-demo}

mkdir -p "$demo/sample/notes"
printf 'hello from skarvel\n' >"$demo/sample/readme.txt"
printf 'a note\n' >"$demo/sample/notes/first.txt"
# Something of a size, so that a copy of it would show.
awk 'BEGIN { for (i = 1; i <= 30000; i++) print "line", i, "of the sample document" }' \
  >"$demo/sample/notes/document.txt"
# A local target writes to a folder of the system disk only once its target folder exists (an
# empty mount point is never written to); the demo folder is such a folder, so it is made here.
mkdir -p "$demo/backups"
mkdir -p -m 0700 "$demo/backups/demo"
cat >"$demo/skarvel.toml" <<TOML
[[target]]
name = "demo"
backend = "local"
host = ""
dest = "$demo/backups"
sources = ["$demo/sample"]

[target.retention]
keep_last = 5
TOML
chmod 600 "$demo/skarvel.toml"

config=(-c "$demo/skarvel.toml")
"$skarvel" --version
"$skarvel" "${config[@]}" verify
"$skarvel" "${config[@]}" run
# Snapshots are named by the second they start in.
sleep 1
echo
echo "Nothing has changed since; a second backup:"
"$skarvel" "${config[@]}" run
"$skarvel" "${config[@]}" stats -t demo
echo
echo "Backed up $demo/sample to $demo/backups/demo twice. The second snapshot is complete, yet"
echo "its unchanged files are hard links to the first: the total counts each file once."
