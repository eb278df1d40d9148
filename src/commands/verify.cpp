#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> verify(const std::string& /*config_path*/, const cli::Verify& /*options*/) {
  return Error("'verify' is not available in this build yet");
}

} // namespace skarvel::commands
