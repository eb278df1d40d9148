#pragma once

#include <ostream>

#include "engine/probe.hpp"

namespace skarvel::probe {
// For readable failures.
inline void PrintTo(const Finding& finding, std::ostream* os) {
  *os << static_cast<int>(finding.level) << " " << finding.text;
}
} // namespace skarvel::probe
