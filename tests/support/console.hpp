#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/config.hpp"

namespace skarvel::test {

// What one skarvel command left on the console: its exit status and both streams as lines
// (the newline of each line removed).
struct Console {
  int code = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// `text` split at each newline; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text);

// The snapshot name from a backend's completion line ("snapshot {N} complete, latest updated"
// over SSH, "snapshot {N} complete" over rclone, either followed by " — {n} file(s) could not be
// read" for a partial one), or "" when there is none.
std::string snapshot_of(const std::string& out);

// True when `line` closes a target of `run` with these figures: "  done in {duration} —
// {figures}", the duration in any of its forms ("0s", "1m 12s", "2h 5m").
bool is_summary(const std::string& line, const std::string& figures);

// Saves `config` as `dir`/skarvel.toml and runs the built skarvel with `args` and that file
// as `--config`, in `dir`, with HOME=`home` and the extra environment pairs.
Console run_with_config(const Config& config, const std::filesystem::path& dir,
                        const std::filesystem::path& home, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {});

} // namespace skarvel::test
