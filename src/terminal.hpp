#pragma once

#include <string_view>

#include "engine/console.hpp"

namespace skarvel {

// The program's own standard streams as the engine's console. Each line is flushed as it is
// written, and standard output is flushed before anything goes to standard error, so a
// terminal or a log that takes both shows them in the order of events.
class Terminal final : public console::Console {
public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;
  void tool() override;
};

// The one terminal of the process.
Terminal& terminal();

} // namespace skarvel
