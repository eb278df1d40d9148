#include "src/terminal.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace skarvel {

void Terminal::out(std::string_view line) {
  if (m_verbosity == Verbosity::quiet) {
    return;
  }
  fmt::print(stdout, "{}\n", line);
  (void)std::fflush(stdout);
}

void Terminal::err(std::string_view line) {
  (void)std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
  (void)std::fflush(stderr);
}

void Terminal::tool() {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
}

Terminal& terminal() {
  static Terminal instance;
  return instance;
}

} // namespace skarvel
