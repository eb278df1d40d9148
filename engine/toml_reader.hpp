#pragma once

#include <string_view>

#include "engine/config.hpp"
#include "engine/error.hpp"

// Reading the configuration records from TOML text. Internal to the engine: callers use
// `Config::parse` and `Config::load`.
namespace skarvel::toml_reader {

// The records in `text`, read by the field tables of engine/config_fields.hpp; unknown keys are
// ignored, nothing is validated. The error is one positioned message: "TOML parse error at line
// L, column C", the offending line with the span underlined, and the reason. Of several
// problems the first in file order is reported, a wrong type before a missing field.
Result<Config> parse(std::string_view text);

} // namespace skarvel::toml_reader
