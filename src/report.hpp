#pragma once

#include <string>

#include "engine/history.hpp"

namespace skarvel {

// Appends one entry to the run history next to the configuration file. Never fails: a history
// that cannot be written prints "  warning: could not write history: {chain}" on stderr and the
// run goes on.
void log(const std::string& config_path, const LogEntry& entry);

// A command that succeeded made a partial snapshot somewhere, and ends with exit status 3.
void mark_partial();
bool partial_marked();

} // namespace skarvel
