#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> recommend(const std::string& /*config_path*/, const cli::Recommend& /*options*/) {
  return Error("'recommend' is not available in this build yet");
}

} // namespace skarvel::commands
