/*
 * Runs the parsed command and supplies command bodies with their configuration. A failed search
 * for the file is not reported at once: `config_file` stores the error in its result, and
 * `existing_path` returns it when a command goes to load the file. `choose` can therefore serve an
 * ad hoc target with no configuration file present.
 */
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/history.hpp"
#include "engine/paths.hpp"
#include "src/adhoc.hpp"
#include "src/commands/commands.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {

ConfigFile config_file(const cli::Cli& cli) {
  if (cli.config) {
    return {*cli.config, std::nullopt};
  }
  auto found = paths::find_config();
  if (found) {
    return {found->string(), std::nullopt};
  }
  return {"skarvel.toml", std::move(found).error().context("could not read config")};
}

Result<std::string> existing_path(const ConfigFile& config_file) {
  if (config_file.missing) {
    return *config_file.missing;
  }
  return config_file.path;
}

Result<Config> load_config(const ConfigFile& config_file) {
  // Comes before the cache folder is set, since that is derived from this path; a missing file
  // returns here and leaves the folder as it was.
  SKARVEL_TRY_ASSIGN(const std::string path, existing_path(config_file));
  // What the backends learn about their destinations (rclone's remotes) is kept beside the
  // history of this configuration.
  backends::set_cache_folder(history::file_path(path).parent_path());
  return Config::load(
      path, [](std::string_view line) { terminal().err(fmt::format("warning: {}", line)); });
}

Result<Chosen> choose(const ConfigFile& config_file, const std::optional<std::string>& target,
                      const cli::AdHoc& options, adhoc::Sources sources) {
  SKARVEL_TRY_ASSIGN(const bool adhoc_path, adhoc::use_adhoc(options, target, sources));
  if (adhoc_path) {
    SKARVEL_TRY_ASSIGN(Config config, adhoc::build_config(options, adhoc::process_env(), sources));
    // Copied before the move: the braces below are evaluated left to right, so `config` would
    // already be moved from when its name was read.
    std::string name = config.targets.front().name;
    return Chosen{std::move(config), std::move(name)};
  }
  SKARVEL_TRY_ASSIGN(Config config, load_config(config_file));
  return Chosen{std::move(config), target};
}

Result<void> dispatch(const cli::Cli& cli) { return cli.command.run(cli); }

} // namespace skarvel::commands
