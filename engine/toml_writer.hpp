#pragma once

#include <string>

#include "engine/config.hpp"
#include "engine/error.hpp"

// Writing the configuration records as TOML text. Internal to the engine: callers use
// `Config::render` and `Config::save`.
namespace skarvel::toml_writer {

// The file text in the pretty layout, by the field tables of engine/config_fields.hpp: keys in
// table order, optional fields left out while they hold their default, string lists one item
// a line, "target = []" when there are no targets. Error: "could not serialize config" over
// "{target|schedule} '{name}': {field} is not valid UTF-8" for the first such field.
Result<std::string> render(const Config& config);

} // namespace skarvel::toml_writer
