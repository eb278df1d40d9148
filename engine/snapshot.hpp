#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace skarvel::snapshot {

// The current local time as a snapshot name, "%Y-%m-%dT%H-%M-%S" (19 characters).
std::string timestamp();
// The snapshot name of a given moment, in local time.
std::string timestamp_at(std::time_t when);

// True when `name` is exactly a snapshot name: the pattern above with a real calendar date and
// time of day, and nothing left over.
bool is_timestamp(std::string_view name);

} // namespace skarvel::snapshot
