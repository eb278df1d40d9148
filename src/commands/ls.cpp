/*
 * Shows the entries of one snapshot, starting from an optional path inside it: the path is checked
 * first, then the target is opened, the snapshot chosen and its entries read, and lines are
 * printed only once the whole read has succeeded.
 */
#include <string>
#include <vector>

#include "engine/explore.hpp"
#include "engine/restore.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/inside.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {

Result<void> ls(const ConfigFile& config_file, const cli::Ls& options) {
  // A path that cannot be inside a snapshot is refused before anything is asked.
  std::string path;
  if (options.path) {
    SKARVEL_TRY_ASSIGN(path, restore::check_path(*options.path));
  }
  SKARVEL_TRY_ASSIGN(const inside::Opened opened, inside::open(config_file, options.target));
  SKARVEL_TRY_ASSIGN(const std::string name, inside::pick(opened, options.snapshot));
  // Without a path given, `path` is still empty here.
  SKARVEL_TRY_ASSIGN(
      const auto entries,
      opened.store->entries(name, path,
                            options.recursive ? explore::Depth::all : explore::Depth::one));
  for (const auto& line : explore::render_entries(entries, options.long_form)) {
    terminal().out(line);
  }
  return {};
}

} // namespace skarvel::commands
