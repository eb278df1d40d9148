#include "engine/mount.hpp"

#include <unistd.h>

#include <string>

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

void announce(console::Console& console, std::size_t count, const std::filesystem::path& dir) {
  const std::string shown = text::lossy_utf8(dir.native());
  console.out(fmt::format("mounting {} snapshot(s) read-only at {} — press Ctrl-C or run "
                          "`fusermount3 -u {}` to unmount",
                          count, shown, shown));
}

bool mounted(const std::filesystem::path& dir) {
  const auto info = io::read_file("/proc/self/mountinfo");
  return info && explore::is_mounted(*info, dir.native());
}

Result<void> run_foreground(const process::Runner& runner, console::Console& console,
                            const process::Command& command, std::string_view what,
                            const std::filesystem::path& dir) {
  console.tool();
  const auto exit = runner(command);
  // A stop request has done its work on the tool; the unmount below must not be stopped in its
  // turn (it would be killed as it starts).
  const bool stopped = process::stop_requested();
  if (stopped) {
    process::clear_stop();
  }
  // A view the tool could not take down (it was killed, or ended while busy) is unmounted here,
  // so that nothing stays mounted behind the command.
  if (mounted(dir)) {
    for (const char* flags : {"-u", "-uz"}) {
      (void)runner(process::captured("fusermount3", {flags, dir.string()}));
      if (!mounted(dir)) {
        break;
      }
    }
  }
  if (!exit) {
    return process::start_reason(exit.error()).context("could not start {}", what);
  }
  if (mounted(dir)) {
    return Error::make("{} is still mounted — unmount it with: fusermount3 -u {}",
                       text::lossy_utf8(dir.native()), text::lossy_utf8(dir.native()));
  }
  if (exit->code != 0 && !stopped) {
    return process::with_cause(process::failure(what, *exit), exit->last_err_line());
  }
  console.out(fmt::format("unmounted {}", text::lossy_utf8(dir.native())));
  return {};
}

} // namespace skarvel::mount
