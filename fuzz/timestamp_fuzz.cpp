// Snapshot names: a name is a snapshot exactly when it is the clock's own spelling of the
// date and time it encodes.
#include <fmt/format.h>

#include "engine/snapshot.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace skarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::text_of(data, size);
  const auto time = snapshot::parse_time(name);
  fuzz::require(time.has_value() == snapshot::is_timestamp(name), "both readers agree");
  if (time) {
    const std::string spelled =
        fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", time->year, time->month, time->day,
                    time->hour, time->minute, time->second);
    fuzz::require(spelled == name, "a snapshot name is the spelling of its time");
  }
  return 0;
}
