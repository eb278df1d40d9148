/*
 * Turns a backend's raw directory listing into snapshot names sorted newest first. Rclone entries
 * come from its own listing call; for ssh a remote command is run, its output made valid UTF-8 and
 * split into lines. Both paths end in the same filter, so callers see one order and one idea of a
 * name.
 */
#include "src/snapshots.hpp"

#include <algorithm>

#include "engine/rclone.hpp"
#include "engine/snapshot.hpp"
#include "engine/ssh.hpp"
#include "engine/text.hpp"

namespace skarvel {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a CR before an LF goes: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    // Without this stop, end + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> newest_first(const std::vector<std::string>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    const std::string_view name = text::trim(entry);
    if (snapshot::is_timestamp(name)) {
      names.emplace_back(name);
    }
  }
  // Fixed-width timestamps: byte order is time order.
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

Result<std::vector<std::string>> list_snapshots(const Target& target,
                                                const process::Runner& runner) {
  if (target.backend != Backend::ssh) {
    SKARVEL_TRY_ASSIGN(auto entries, rclone::list_snapshots(target, runner));
    return newest_first(entries);
  }
  SKARVEL_TRY_ASSIGN(auto command, ssh::probe(target, snapshot::list_cmd(target)));
  auto exit = runner(command);
  if (!exit) {
    return process::start_reason(exit.error()).context("could not start ssh");
  }
  if (exit->code != 0) {
    return Error::make("ssh failed (exit {}): {}", exit->code,
                       text::trim(text::lossy_utf8(exit->err)));
  }
  return newest_first(split_lines(text::lossy_utf8(exit->out)));
}

} // namespace skarvel
