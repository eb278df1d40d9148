#!/usr/bin/env bash
# Writes docs/desktop-main.png, docs/desktop-snapshots.png, docs/desktop-settings.png and
# docs/desktop-schedules.png: the window on a sample configuration with a local-disk target with
# two real snapshots (the second made from the window), an SSH target and a schedule, under
# xvfb-run.
# Usage: scripts/screenshots.sh [BUILD_DIR]  (default build; built when needed)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${1:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${SKARVEL_BUILD_JOBS:-$(nproc)}" --target skarvel skarvel-desktop \
  skarvel_desktop_screenshots
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME" "$work/Documents/letters" "$work/Pictures" "$work/backups/laptop"
printf 'Quarterly report\n' > "$work/Documents/report.txt"
printf 'Dear Anna,\n' > "$work/Documents/letters/anna.txt"
head -c 300000 /dev/urandom > "$work/Pictures/holiday.jpg"
cat > "$work/skarvel.toml" <<TOML
[[target]]
name = "laptop"
backend = "local"
dest = "$work/backups"
sources = ["$work/Documents", "$work/Pictures"]
exclude = ["*.tmp"]

[target.retention]
keep_last = 7
keep_daily = 14
keep_weekly = 8

[[target]]
name = "nas"
host = "nas.example.com"
user = "backup"
key = "~/.ssh/backup_ed25519"
dest = "/volume1/backups"
sources = ["$work/Documents"]

[[schedule]]
name = "weekly to the nas"
target = "nas"
frequency = "weekly"
hour = 20
weekday = 6
TOML
chmod 600 "$work/skarvel.toml"
skarvel=$repo/$build/skarvel
# One snapshot from the command line; the window makes the second.
"$skarvel" -c "$work/skarvel.toml" -q run -t laptop
sleep 1
printf 'Quarterly report, revised\n' > "$work/Documents/report.txt"
xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/desktop/tests/skarvel_desktop_screenshots" "$repo/docs" "$work/skarvel.toml" "$skarvel"
echo "wrote docs/desktop-main.png docs/desktop-snapshots.png docs/desktop-settings.png" \
  "docs/desktop-schedules.png"
