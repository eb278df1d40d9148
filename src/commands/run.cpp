#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> run(const std::string& /*config_path*/, const cli::Run& /*options*/) {
  return Error("'run' is not available in this build yet");
}

} // namespace skarvel::commands
