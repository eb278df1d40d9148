/*
 * Lets the program act as its own askpass helper, with the environment alone choosing that role
 * and supplying the reply.
 */
#include "engine/ssh.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/text.hpp"

namespace skarvel::ssh {

std::optional<int> maybe_run_as_askpass() {
  if (std::getenv("SKARVEL_ASKPASS") == nullptr) {
    return std::nullopt;
  }
  if (const char* secret = std::getenv("SKARVEL_SSH_SECRET"); secret != nullptr) {
    const std::string line = text::lossy_utf8(secret) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
  }
  // A missing secret also ends here with nothing written, while an empty one has sent a lone
  // newline.
  return 0;
}

} // namespace skarvel::ssh
