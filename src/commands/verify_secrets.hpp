#pragma once

#include "engine/config.hpp"

namespace skarvel::commands {

// Resolves the target's three secret fields, then prints one check line per set field on
// stdout: "  ✓ {field} readable from {source}" or "  ✗ {field}: {error}". Unset fields print
// nothing. True when no printed line is a failure.
bool verify_secrets(const Target& target);

} // namespace skarvel::commands
