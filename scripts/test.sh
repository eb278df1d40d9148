#!/usr/bin/env bash
# Builds skarvel with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test (unit
# and end-to-end) inside a private D-Bus session with an unlocked keyring, so the secrets tests
# talk to a real Secret Service. Usage: scripts/test.sh [extra ctest args...]
#   SKARVEL_BUILD_JOBS   compile jobs run at once (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SKARVEL_TEST_BUILD_DIR:-build-test}
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKARVEL_SANITIZE=ON \
  -DSKARVEL_WERROR="$werror" >/dev/null
cmake --build "$build" -j "${SKARVEL_BUILD_JOBS:-$(nproc)}"

keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export SKARVEL_TEST_KEYRING_HOME=$keyring_home
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

exec dbus-run-session -- bash -c '
  set -euo pipefail
  export HOME="$SKARVEL_TEST_KEYRING_HOME"
  mkdir -p "$HOME"
  printf "skarvel-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  cd "$0"
  ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
' "$build" "$@"
