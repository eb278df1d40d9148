#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> list(const std::string& /*config_path*/, const cli::List& /*options*/) {
  return Error("'list' is not available in this build yet");
}

Result<void> check(const std::string& /*config_path*/, const cli::Check& /*options*/) {
  return Error("'check' is not available in this build yet");
}

} // namespace skarvel::commands
