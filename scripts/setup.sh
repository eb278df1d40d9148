#!/usr/bin/env bash
# Installs everything, builds skarvel (build/skarvel) and makes a real backup of a sample folder
# to a local destination, then lists the snapshots it made.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARVEL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

demo=${SKARVEL_DEMO_DIR:-/tmp/skarvel-demo}
mkdir -p "$demo/sample/notes"
printf 'hello from skarvel\n' > "$demo/sample/readme.txt"
printf 'a note\n' > "$demo/sample/notes/first.txt"
cat > "$demo/skarvel.toml" <<TOML
[[target]]
name = "demo"
backend = "rclone"
host = ""
dest = "$demo/backups"
sources = ["$demo/sample"]

[target.retention]
keep_last = 5
TOML
chmod 600 "$demo/skarvel.toml"

./build/skarvel --version
./build/skarvel verify -c "$demo/skarvel.toml"
./build/skarvel run -c "$demo/skarvel.toml"
./build/skarvel list -c "$demo/skarvel.toml" -t demo
echo "Backed up $demo/sample to $demo/backups/demo"
