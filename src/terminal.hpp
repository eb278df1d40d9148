#pragma once

#include <string>
#include <string_view>

#include "engine/transfer.hpp"
#include "src/printers/text.hpp"

namespace skarvel {

// How much of our own output reaches standard output: all of it, or nothing (`-q`), which
// leaves the warnings and errors on standard error.
enum class Verbosity { normal, quiet };

// The program's own standard streams, where the text printer writes. Each line is flushed as it is
// written, and standard output is flushed before anything goes to standard error, so a
// terminal or a log that takes both shows them in the order of events. Quiet, lines for
// standard output are dropped, and so is what the tools that run on our terminal print (it is
// still quoted where one of them fails).
class Terminal final : public printers::Lines {
public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;
  void tool() override;
  bool relays_tools() const override { return m_verbosity == Verbosity::normal; }

  void set(Verbosity verbosity) { m_verbosity = verbosity; }
  // "  warning: {text}" on standard error.
  void warning(std::string_view text);

  // The target whose lines follow (its `== {name} … ==` header was just said), "" for none.
  // Quiet, its headers are dropped, so each of its failure and warning lines ("  {reason}" on
  // standard error, and the "  ✗ {reason}" and "  ⚠ {reason}" findings otherwise meant for
  // standard output) goes to standard error as "  target '{name}': {reason}" (a finding's
  // warning as "  target '{name}': warning: {reason}").
  void begin_target(std::string_view name) override { m_target = name; }

  // The tools' progress meters for `--progress` (`asked`): shown only when our standard output
  // is a terminal and the tools are heard at all; hidden otherwise, whatever was asked.
  transfer::Progress progress(bool asked) const;

private:
  // The quiet line of the current target for `line` ("  {reason}"), "" when it has none.
  std::string named(std::string_view line) const;

  Verbosity m_verbosity = Verbosity::normal;
  std::string m_target;
};

// The one terminal of the process.
Terminal& terminal();

} // namespace skarvel
