#pragma once

#include <string>

#include "engine/backends.hpp"
#include "engine/config.hpp"

namespace skarvel::local {

// The local backend, as the registry lists it.
extern const backends::Descriptor backend;

// "local {root}": the snapshot root of a local target, with "~" expanded in `dest`.
std::string label(const Target& target);

} // namespace skarvel::local
