#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/mount.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/commands/table.hpp"
#include "src/interrupt.hpp"

namespace skarvel::commands {

namespace {

// The mount point as the kernel names it, links resolved: that is how it is found again. A dead
// view left there by an earlier mount is taken as it is; the store unmounts it first.
Result<std::filesystem::path> mount_point(const std::string& given) {
  if (auto dead = skarvel::mount::dead_view(given)) {
    return *std::move(dead);
  }
  struct ::stat st {};
  if (given.empty() || ::stat(given.c_str(), &st) != 0) {
    return Error::from_errno(given.empty() ? ENOENT : errno)
        .context("could not use mount point '{}'", given);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::make("mount point '{}' is not a folder", given);
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(given, ec);
  if (ec) {
    return Error(ec.message()).context("could not use mount point '{}'", given);
  }
  return dir;
}

} // namespace

Result<void> mount(const ConfigFile& config_file, const cli::Mount& options) {
  SKARVEL_TRY_ASSIGN(const std::filesystem::path dir, mount_point(options.dir));
  SKARVEL_TRY_ASSIGN(const inside::Opened opened,
                     inside::open(config_file, options.target, options.adhoc));
  if (opened.names.empty()) {
    return Error::make("target '{}' has no snapshots", opened.target->name);
  }
  // Ctrl-C ends the view, not the program: the tool takes its mount down and we check it did.
  const interrupt::Guard guard;
  return opened.store->mount(dir, opened.names);
}

// `mount` shows the snapshots read-only under a folder until it is unmounted or interrupted. Like
// every command that looks inside the snapshots of one target, it takes no lock and changes nothing
// there.
extern const cli::Entry mount_command = cli::command<cli::Mount>(
    "mount", "Show all complete snapshots read-only under a folder, until Ctrl-C or fusermount3 -u",
    [](cli::Options& options, cli::Mount& record) {
      options.value(cli::target, record.target);
      options.value(
          {"DIR", "DIR", "An existing folder to show the snapshots in, one folder each", true},
          record.dir);
      adhoc::declare(options, record.adhoc, adhoc::Sources::none, adhoc::TargetRule::required);
    },
    [](const cli::Cli& cli, const cli::Mount& options) {
      return mount(config_file(cli), options);
    });

} // namespace skarvel::commands
