#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/interrupt.hpp"

namespace skarvel::commands {

Result<void> mount(const ConfigFile& config_file, const cli::Mount& options) {
  struct ::stat st {};
  if (options.dir.empty() || ::stat(options.dir.c_str(), &st) != 0) {
    return Error::from_errno(options.dir.empty() ? ENOENT : errno)
        .context("could not use mount point '{}'", options.dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::make("mount point '{}' is not a folder", options.dir);
  }
  // As the kernel names the mount point, links resolved: that is how it is found again.
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::canonical(options.dir, ec);
  if (ec) {
    return Error(ec.message()).context("could not use mount point '{}'", options.dir);
  }
  SKARVEL_TRY_ASSIGN(const inside::Opened opened, inside::open(config_file, options.target));
  if (opened.names.empty()) {
    return Error::make("target '{}' has no snapshots", opened.target->name);
  }
  // Ctrl-C ends the view, not the program: the tool takes its mount down and we check it did.
  const interrupt::Guard guard;
  return opened.store->mount(dir, opened.names);
}

} // namespace skarvel::commands
