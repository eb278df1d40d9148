#pragma once

#include <string_view>

#include <fmt/format.h>

namespace skarvel::console {

// Where the engine's lines go. The program's entry owns the terminal behind it and decides the
// flush order; unit tests record what was said. Lines are given without their newline.
class Console {
public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  virtual ~Console() = default;

  // A line on standard output.
  virtual void out(std::string_view line) = 0;
  // A line on standard error, after everything already said on standard output.
  virtual void err(std::string_view line) = 0;
  // A tool is about to start on our own terminal: what we said must be out before it writes.
  virtual void tool() = 0;

  // True when what a tool that runs on our terminal prints is to reach it; false when only our
  // warnings and errors are wanted, and a tool's lines are then only kept to quote in them.
  virtual bool relays_tools() const { return true; }

  // "  warning: {text}" on standard error.
  void warning(std::string_view text) { err(fmt::format("  warning: {}", text)); }
};

} // namespace skarvel::console
