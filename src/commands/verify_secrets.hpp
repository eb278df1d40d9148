#pragma once

#include "engine/config.hpp"
#include "engine/secrets.hpp"

namespace skarvel::commands {

// Resolves the target's three secret fields, then prints one check line per set field on
// stdout: "  ✓ {field} readable from {source}" or "  ✗ {field}: {error}". Unset fields print
// nothing. True when no printed line is a failure.
// The secrets are taken from `held`, so a later step that needs them reads none again.
bool verify_secrets(secrets::TargetSecrets& held);

} // namespace skarvel::commands
