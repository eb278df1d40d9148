#!/usr/bin/env bash
# Installs everything, builds skarvel (build/skarvel), backs up a sample folder twice to a folder
# of this machine's disk and shows what the second snapshot cost (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARVEL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

bash scripts/demo.sh build/skarvel
