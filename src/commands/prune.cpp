#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> prune(const std::string& /*config_path*/, const cli::Prune& /*options*/) {
  return Error("'prune' is not available in this build yet");
}

} // namespace skarvel::commands
