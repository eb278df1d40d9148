#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> secrets_check(const std::string& /*config_path*/, const cli::SecretsCheck& /*options*/) {
  return Error("'secrets check' is not available in this build yet");
}

Result<void> secrets_set(const std::string& /*config_path*/, const cli::SecretsSet& /*options*/) {
  return Error("'secrets set' is not available in this build yet");
}

Result<void> secrets_migrate(const std::string& /*config_path*/, const cli::SecretsMigrate& /*options*/) {
  return Error("'secrets migrate' is not available in this build yet");
}

} // namespace skarvel::commands
