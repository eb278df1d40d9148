/*
 * Writes shell scripts that take the place of systemctl and crontab, logging calls and keeping
 * state in files. They read their settings from the environment on each call, so SHIM_DIR must
 * name an existing folder, and a test can change an answer without writing them again.
 */
#include "tests/support/scheduler_shims.hpp"

#include <string>

#include "tests/support/support.hpp"

namespace skarvel::test {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

} // namespace

void write_scheduler_shims(const fs::path& bin) {
  // Calls are logged before any check, so refused ones show up too. For `show`, the eval picks the
  // last argument as the unit: with five arguments it runs `unit=${5}`.
  write_script(bin / "systemctl", R"sh(#!/bin/sh
echo "$*" >>"$SHIM_DIR/systemctl.log"
[ "$1" = --user ] || exit 64
if [ "${SHIM_MANAGER:-yes}" != yes ]; then
  echo "Failed to connect to bus: No medium found" >&2
  exit 1
fi
case "$2 $3" in
"--timestamp=unix show")
  # The next elapse of a timer whose file is there, as SHIM_NEXT_ELAPSE gives it.
  eval "unit=\${$#}"
  if [ -f "$XDG_CONFIG_HOME/systemd/user/$unit" ]; then
    echo "${SHIM_NEXT_ELAPSE:-}"
  fi ;;
"enable --now" | "disable --now")
  if [ ! -f "$XDG_CONFIG_HOME/systemd/user/$4" ]; then
    echo "Failed to $2 unit: Unit file $4 does not exist." >&2
    exit 1
  fi ;;
esac
exit 0
)sh");
  // The `sh` delimiter is needed: `$(id -un)"` holds a `)"` that would end a plain raw string. A
  // new table is moved into place only after it was written whole.
  write_script(bin / "crontab", R"sh(#!/bin/sh
echo "$*" >>"$SHIM_DIR/crontab.log"
case "$1" in
-l)
  if [ ! -f "$SHIM_DIR/crontab" ]; then
    echo "no crontab for $(id -un)" >&2
    exit 1
  fi
  /bin/cat "$SHIM_DIR/crontab" ;;
-)
  if [ -n "${SHIM_CRONTAB_FAIL:-}" ]; then
    echo "crontab: cannot write: No space left on device" >&2
    exit 1
  fi
  /bin/cat >"$SHIM_DIR/crontab.new" && /bin/mv "$SHIM_DIR/crontab.new" "$SHIM_DIR/crontab" ;;
*) exit 64 ;;
esac
)sh");
}

} // namespace skarvel::test
