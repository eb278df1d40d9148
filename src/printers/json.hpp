#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/events.hpp"
#include "src/printers/text.hpp"

namespace skarvel::printers {

// The events as JSON lines on standard output, one object per event and line, each written
// out as it comes: `"type"` first, then `"target"` (the name of the target of the last
// `TargetStarted`) where the event belongs to one. The tools run with their lines reported as
// events, so nothing else reaches standard output.
class Json final : public events::Sink {
public:
  explicit Json(Lines& lines) : m_lines(lines) {}

  void report(const events::Event& event) override;
  events::Tools tools() const override { return events::Tools::events; }

private:
  Lines& m_lines;
  std::optional<std::string> m_target;
};

// The JSON object of `event`, with `target` as its "target" (none: left out); nothing for an
// event that JSON leaves out (a tool started without being shown).
std::optional<nlohmann::ordered_json> object(const events::Event& event,
                                             const std::optional<std::string>& target);

} // namespace skarvel::printers
