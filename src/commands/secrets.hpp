#pragma once

#include "engine/error.hpp"
#include "src/cli.hpp"
#include "src/commands/commands.hpp"

// The bodies of `secrets check`, `secrets set` and `secrets migrate`, for the tests that drive
// them against a real keyring.
namespace skarvel::commands {

Result<void> secrets_check(const ConfigFile& config_file, const cli::SecretsCheck& options);
Result<void> secrets_set(const ConfigFile& config_file, const cli::SecretsSet& options);
Result<void> secrets_migrate(const ConfigFile& config_file, const cli::SecretsMigrate& options);

} // namespace skarvel::commands
