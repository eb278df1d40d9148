#pragma once

#include <filesystem>

// Stand-ins for the schedulers where none may be touched: `systemctl` records each call in
// "$SHIM_DIR/systemctl.log", answers `--user` as a running user manager (one that is not there
// with SHIM_MANAGER=no), refuses to enable or disable a unit whose file is missing under
// $XDG_CONFIG_HOME/systemd/user and tells $SHIM_NEXT_ELAPSE as the next elapse of one whose file
// is there; `crontab` records its calls in "$SHIM_DIR/crontab.log" and
// keeps the table in "$SHIM_DIR/crontab" (`-` fails with SHIM_CRONTAB_FAIL set).
namespace skarvel::test {

// Writes both programs (0700) into the folder `bin`, which is made when missing.
void write_scheduler_shims(const std::filesystem::path& bin);

} // namespace skarvel::test
