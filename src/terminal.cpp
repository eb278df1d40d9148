#include "src/terminal.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace skarvel {
namespace {

// A stream nobody reads any more (`skarvel run | head -1`) must not stop a backup: what could
// not be written is dropped, and the work, its history line, ping and notification go on.
void write_line(std::FILE* stream, std::string_view line) {
  (void)std::fwrite(line.data(), 1, line.size(), stream);
  (void)std::fputc('\n', stream);
  (void)std::fflush(stream);
  std::clearerr(stream);
}

} // namespace

void Terminal::out(std::string_view line) {
  if (m_verbosity == Verbosity::quiet) {
    return;
  }
  write_line(stdout, line);
}

void Terminal::err(std::string_view line) {
  (void)std::fflush(stdout);
  write_line(stderr, line);
}

void Terminal::warning(std::string_view text) { err(fmt::format("  warning: {}", text)); }

void Terminal::tool() {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
}

transfer::Progress Terminal::progress(bool asked) const {
  const bool shown = asked && relays_tools() && ::isatty(STDOUT_FILENO) == 1;
  return shown ? transfer::Progress::shown : transfer::Progress::hidden;
}

Terminal& terminal() {
  static Terminal instance;
  return instance;
}

} // namespace skarvel
