#pragma once

#include <string>

#include "engine/backends.hpp"
#include "engine/config.hpp"

namespace skarvel::ssh {

// The ssh backend, as the registry lists it.
extern const backends::Descriptor backend;

// "{user}@{host}": where an SSH target's snapshots go, for people.
std::string label(const Target& target);

} // namespace skarvel::ssh
