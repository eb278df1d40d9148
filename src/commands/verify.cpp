#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "engine/rclone.hpp"
#include "engine/snapshot.hpp"
#include "engine/ssh.hpp"
#include "engine/text.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/verify_secrets.hpp"
#include "src/snapshots.hpp"
#include "src/targets.hpp"

namespace skarvel::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view rclone_hint = "apt install rclone, or https://rclone.org";

// Each line is flushed, so a slow ssh probe shows the checks that came before it.
void line(std::string_view text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

bool check_line(bool passed, std::string_view text) {
  line(fmt::format("  {} {}", passed ? "✓" : "✗", text));
  return passed;
}

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Metadata with symbolic links followed: a dangling link is a missing source.
bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool check_sources(const Target& target) {
  bool passed = true;
  for (const auto& source : target.sources) {
    const fs::path expanded = config::expand_tilde(fs::path(source));
    passed &= check_line(exists_followed(expanded), "source " + path_text(expanded));
  }
  return passed;
}

bool check_rclone(const Target& target) {
  bool passed = check_sources(target);
  if (rclone::installed()) {
    check_line(true, "rclone backend → " + rclone::base(target));
  } else {
    passed = check_line(false, fmt::format("rclone not installed ({})", rclone_hint));
  }
  return passed;
}

// The first line of ssh's complaint, or "failed" when it said nothing. On the first connection
// to a host, ssh opens its stderr with the notice that it recorded the host key; that notice is
// not why the connection failed, so it is passed over.
std::string first_error_line(const std::string& err) {
  for (const auto& line : split_lines(text::lossy_utf8(err))) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.starts_with("Warning: Permanently added ")) {
      continue;
    }
    return trimmed.empty() ? std::string("failed") : std::string(trimmed);
  }
  return "failed";
}

bool check_connection(const Target& target) {
  auto command = ssh::probe(target, "echo connection-ok");
  if (!command) {
    return check_line(false, "SSH connection: " + command.error().head());
  }
  const auto exit = process::run(*command);
  if (!exit) {
    // The reason the system gave, not our own "could not start ssh" wrapped around it.
    return check_line(false, "SSH connection: " + process::start_reason(exit.error()).head());
  }
  if (exit->code != 0) {
    return check_line(false, "SSH connection: " + first_error_line(exit->err));
  }
  return check_line(true, "SSH connection");
}

bool check_dest(const Target& target) {
  auto command = ssh::probe(target, snapshot::dest_check_cmd(target));
  if (!command) {
    return check_line(false, "dest check failed");
  }
  const auto exit = process::run(*command);
  if (!exit || exit->code != 0) {
    return check_line(false, "dest check failed");
  }
  const std::string answer(text::trim(text::lossy_utf8(exit->out)));
  if (answer == "parent-writable") {
    return check_line(true, "dest will be created: " + target.dest);
  }
  if (answer == "writable") {
    return check_line(true, "dest writable: " + target.dest);
  }
  if (answer == "readonly") {
    return check_line(false, "dest not writable: " + target.dest);
  }
  return check_line(false, fmt::format("dest not accessible ({}): {}", answer, target.dest));
}

bool check_ssh(const Target& target) {
  bool passed = true;
  if (const auto key = target.key_path()) {
    const std::string shown = path_text(*key);
    if (exists_followed(*key)) {
      check_line(true, "SSH key: " + shown);
    } else {
      passed = check_line(false, "SSH key missing: " + shown);
    }
  } else {
    line("  · no key set (using ssh-agent)");
  }
  passed &= check_sources(target);
  // Without a login the destination cannot be asked about.
  if (!check_connection(target)) {
    return false;
  }
  passed &= check_dest(target);
  return passed;
}

bool check_target(const Target& target) {
  line(fmt::format("== {} ({}) ==", target.name, backend_dest(target)));
  bool passed = verify_secrets(target);
  passed &= target.backend == Backend::ssh ? check_ssh(target) : check_rclone(target);
  return passed;
}

} // namespace

Result<void> verify(const std::string& config_path, const cli::Verify& options) {
  SKARVEL_TRY_ASSIGN(const Config config, Config::load(config_path));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  bool all_passed = true;
  for (const Target* target : targets) {
    all_passed &= check_target(*target);
    line("");
  }
  if (!all_passed) {
    return Error("some checks failed");
  }
  line("All checks passed ✓");
  return {};
}

} // namespace skarvel::commands
