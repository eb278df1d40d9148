#pragma once

#include <string>

#include "engine/error.hpp"
#include "src/cli.hpp"

// One body per command. Each gets the `--config` path as given and its own options, prints
// its own output, and returns one error for the entry to print.
namespace skarvel::commands {

Result<void> init(const std::string& config_path, const cli::Init& options);
Result<void> recommend(const std::string& config_path, const cli::Recommend& options);
Result<void> verify(const std::string& config_path, const cli::Verify& options);
Result<void> run(const std::string& config_path, const cli::Run& options);
Result<void> list(const std::string& config_path, const cli::List& options);
Result<void> check(const std::string& config_path, const cli::Check& options);
// Copies a snapshot of one target (the newest unless named), or paths inside it, into a local
// directory, under the target's lock; the target is left as it is.
Result<void> restore(const std::string& config_path, const cli::Restore& options);
Result<void> prune(const std::string& config_path, const cli::Prune& options);
Result<void> secrets_check(const std::string& config_path, const cli::SecretsCheck& options);
Result<void> secrets_set(const std::string& config_path, const cli::SecretsSet& options);
Result<void> secrets_migrate(const std::string& config_path, const cli::SecretsMigrate& options);

// Runs the command of a parsed command line.
Result<void> dispatch(const cli::Cli& cli);

} // namespace skarvel::commands
