#pragma once

#include <optional>
#include <string>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "src/adhoc.hpp"
#include "src/cli.hpp"

// What the command bodies share. Each body, in its own file under src/commands/ beside its row of
// the command table, gets the configuration file (given with `--config`, or found) and its own
// options, prints its own output through the terminal, and returns one error for the entry to
// print.
namespace skarvel::commands {

// The configuration file of a command: the path given with -c or found by the lookup. When
// the lookup found none, `path` is "skarvel.toml" and `missing` holds the lookup's reason under
// "could not read config", which the command meets when it reads the file; so a command can
// refuse its own options first.
struct ConfigFile {
  std::string path;
  std::optional<Error> missing;
};

// `Config::load` of the file (or the lookup's reason), with each warning of the load printed
// as "warning: {line}" on stderr.
Result<Config> load_config(const ConfigFile& config_file);
// The path of the file, or the lookup's reason.
Result<std::string> existing_path(const ConfigFile& config_file);

// The configuration file of a command line: the `-c` path, else the one the lookup finds, else
// "skarvel.toml" with the lookup's reason. Without `-c`, `init` writes ./skarvel.toml instead,
// `recommend` takes the path alone, and every other command gets the lookup's outcome (an
// ad-hoc `run` needs no file).
ConfigFile config_file(const cli::Cli& cli);

// The configuration a command acts on and the target it names: with ad-hoc options, a
// configuration of that one target and its name; else the file's and the `-t` name (if any).
// Errors: the refusal to mix `-t` with ad-hoc options, an ad-hoc target that is not sound, the
// file's.
struct Chosen {
  Config config;
  std::optional<std::string> target;
};
Result<Chosen> choose(const ConfigFile& config_file, const std::optional<std::string>& target,
                      const cli::AdHoc& adhoc, adhoc::Sources sources);

// Runs the command of a parsed command line: the body its row of the table names.
Result<void> dispatch(const cli::Cli& cli);

} // namespace skarvel::commands
