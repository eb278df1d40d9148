#include "src/report.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace skarvel {

void log(const std::string& config_path, const LogEntry& entry) {
  if (auto appended = history::append(config_path, entry); !appended) {
    std::fflush(stdout);
    fmt::print(stderr, "  warning: could not write history: {}\n", appended.error().message());
  }
}

} // namespace skarvel
