#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> init(const std::string& /*config_path*/, const cli::Init& /*options*/) {
  return Error("'init' is not available in this build yet");
}

} // namespace skarvel::commands
