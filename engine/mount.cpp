#include "engine/mount.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "engine/explore.hpp"
#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::mount {

Result<void> require_tool(std::string_view program, std::string_view package) {
  for (const auto& dir : paths::path_dirs()) {
    if (::access((dir / program).c_str(), X_OK) == 0) {
      return {};
    }
  }
  return Error::make("could not find {} — is it installed? (install it with: apt install {} (or "
                     "your package manager))",
                     program, package);
}

void announce(events::Sink& sink, std::size_t count, const std::filesystem::path& dir) {
  sink.report(events::Mounting{count, text::lossy_utf8(dir.native())});
}

bool mounted(const std::filesystem::path& dir) {
  const auto info = io::read_file("/proc/self/mountinfo");
  return info && explore::is_mounted(*info, dir.native());
}

namespace {

std::string shown(const std::filesystem::path& dir) { return text::lossy_utf8(dir.native()); }

Error still_mounted(const std::filesystem::path& dir) {
  return Error::make("{} is still mounted — unmount it with: fusermount3 -u {}", shown(dir),
                     shown(dir));
}

// Unmounts what is mounted at `dir`, lazily when it is busy; false when it stays mounted.
bool unmount(const process::Runner& runner, const std::filesystem::path& dir) {
  for (const char* flags : {"-u", "-uz"}) {
    if (!mounted(dir)) {
      break;
    }
    (void)runner(process::captured("fusermount3", {flags, dir.string()}));
  }
  return !mounted(dir);
}

} // namespace

std::optional<std::filesystem::path> dead_view(const std::filesystem::path& dir) {
  struct ::stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0 || errno != ENOTCONN) {
    return std::nullopt;
  }
  // The view itself answers nothing; the folder it sits in names it as the kernel does.
  std::filesystem::path given = dir.lexically_normal();
  if (!given.has_filename()) {
    given = given.parent_path();
  }
  const std::filesystem::path name = given.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;
  }
  std::error_code ec;
  const std::filesystem::path parent =
      std::filesystem::canonical(given.has_parent_path() ? given.parent_path() : ".", ec);
  const auto info = io::read_file("/proc/self/mountinfo");
  if (ec || !info) {
    return std::nullopt;
  }
  std::filesystem::path point = parent / name;
  const auto type = explore::mount_type(*info, point.native());
  if (type == "fuse.rclone" || type == "fuse.sshfs") {
    return point;
  }
  return std::nullopt;
}

Result<void> clear_dead_view(const process::Runner& runner, events::Sink& sink,
                             const std::filesystem::path& dir) {
  if (!dead_view(dir)) {
    return {};
  }
  if (!unmount(runner, dir)) {
    return still_mounted(dir);
  }
  sink.report(events::Unmounted{shown(dir), true});
  return {};
}

Result<void> run_foreground(const process::Runner& runner, events::Sink& sink,
                            const process::Command& command, std::string_view what,
                            const std::filesystem::path& dir) {
  // Killed where it stands, the tool would leave its view mounted and dead behind us.
  process::Command tool = command;
  tool.death_signal = SIGTERM;
  const auto exit = runner(tool);
  // A stop request has done its work on the tool; the unmount below must not be stopped in its
  // turn (it would be killed as it starts).
  const bool stopped = process::stop_requested();
  if (stopped) {
    process::clear_stop();
  }
  // A view the tool could not take down (it was killed, or ended while busy) is unmounted here,
  // so that nothing stays mounted behind the command.
  const bool unmounted = unmount(runner, dir);
  if (!exit) {
    return process::start_reason(exit.error()).context("could not start {}", what);
  }
  if (!unmounted) {
    return still_mounted(dir);
  }
  if (exit->code != 0 && !stopped) {
    return process::with_cause(process::failure(what, *exit), exit->last_err_line());
  }
  sink.report(events::Unmounted{shown(dir), false});
  return {};
}

} // namespace skarvel::mount
