#pragma once

#include <optional>
#include <string>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "src/cli.hpp"

// One body per command. Each gets the configuration file (given with `--config`, or found) and
// its own options, prints its own output through the terminal, and returns one error for the
// entry to print.
namespace skarvel::commands {

// The configuration file of a command: the path given with -c or found by the lookup. When
// the lookup found none, `path` is "skarvel.toml" and `missing` holds the lookup's reason under
// "could not read config", which the command meets when it reads the file; so a command can
// refuse its own options first.
struct ConfigFile {
  std::string path;
  std::optional<Error> missing;
};

Result<void> init(const std::string& config_path, const cli::Init& options);
Result<void> recommend(const std::string& config_path, const cli::Recommend& options);
Result<void> verify(const ConfigFile& config_file, const cli::Verify& options);
Result<void> run(const ConfigFile& config_file, const cli::Run& options);
// Lists the snapshots of one target (`-t`: its block alone, and its failure as the error) or of
// every target, one block after another with a blank line between them; a target that cannot be
// listed has its reason on stderr and the others are still listed. `--json` prints one array.
Result<void> list(const ConfigFile& config_file, const cli::List& options);
Result<void> check(const ConfigFile& config_file, const cli::Check& options);
// Copies a snapshot of one target (the newest unless named), or paths inside it, into a local
// directory, under the target's lock; the target is left as it is.
Result<void> restore(const ConfigFile& config_file, const cli::Restore& options);
Result<void> prune(const ConfigFile& config_file, const cli::Prune& options);
Result<void> secrets_check(const ConfigFile& config_file, const cli::SecretsCheck& options);
Result<void> secrets_set(const ConfigFile& config_file, const cli::SecretsSet& options);
Result<void> secrets_migrate(const ConfigFile& config_file, const cli::SecretsMigrate& options);
// Shows the history next to the configuration file, newest first, as a table or as JSON; the
// file itself is not read, so the history of targets removed from it still shows.
Result<void> show_log(const ConfigFile& config_file, const cli::Log& options);

// The commands that look inside the snapshots of one target. None takes the target's lock or
// changes anything there. `ls` lists the entries below a path of a snapshot (the newest unless
// named); `find` prints "{snapshot}  {path}" for every path that matches a glob, newest
// snapshot first; `diff` prints the files added, removed and changed between two snapshots and
// their counts; `stats` prints each snapshot's size and own space and the total; `mount` shows
// the snapshots read-only under a folder until it is unmounted or interrupted.
Result<void> ls(const ConfigFile& config_file, const cli::Ls& options);
Result<void> find(const ConfigFile& config_file, const cli::Find& options);
Result<void> diff(const ConfigFile& config_file, const cli::Diff& options);
Result<void> stats(const ConfigFile& config_file, const cli::Stats& options);
Result<void> mount(const ConfigFile& config_file, const cli::Mount& options);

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

// Runs the command of a parsed command line: the body its row of the table names.
Result<void> dispatch(const cli::Cli& cli);

} // namespace skarvel::commands
