#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

namespace skarvel {

// The targets a command acts on, in file order: all of them, or the one named. Errors: the
// "config has no targets" message (checked first), or "no target named '{}'".
Result<std::vector<const Target*>> select_targets(const Config& config,
                                                  const std::optional<std::string>& name);

// The target named `name` (byte for byte). Error: "no target named '{}'".
Result<const Target*> find_target(const Config& config, const std::string& name);

} // namespace skarvel
