#include "src/terminal.hpp"

#include <unistd.h>

#include <algorithm>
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

constexpr std::string_view indent = "  ";
constexpr std::string_view failed_mark = "✗ ";
constexpr std::string_view warned_mark = "⚠ ";

} // namespace

std::string Terminal::named(std::string_view line) const {
  if (m_target.empty() || !line.starts_with(indent)) {
    return {};
  }
  const std::string prefix = fmt::format("{}target '{}': ", indent, m_target);
  if (line.starts_with(prefix)) {
    return std::string(line);
  }
  return prefix + std::string(line.substr(indent.size()));
}

void Terminal::out(std::string_view line) {
  if (m_verbosity == Verbosity::quiet) {
    // A failed or doubtful finding is what a quiet run must still tell.
    const std::string_view finding = line.substr(std::min(line.size(), indent.size()));
    if (line.starts_with(indent) && finding.starts_with(failed_mark)) {
      err(fmt::format("{}{}", indent, finding.substr(failed_mark.size())));
    } else if (line.starts_with(indent) && finding.starts_with(warned_mark)) {
      err(fmt::format("{}warning: {}", indent, finding.substr(warned_mark.size())));
    }
    return;
  }
  write_line(stdout, line);
}

void Terminal::err(std::string_view line) {
  (void)std::fflush(stdout);
  if (m_verbosity == Verbosity::quiet) {
    if (const std::string quiet = named(line); !quiet.empty()) {
      write_line(stderr, quiet);
      return;
    }
  }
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
