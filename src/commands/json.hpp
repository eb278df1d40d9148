#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/error.hpp"

namespace skarvel::commands {

// The compact text of a JSON value for a command's `--json` output. Invalid UTF-8 in a string
// (a tool's message can carry raw bytes) is written as U+FFFD rather than failing the command.
inline Result<std::string> json_text(const nlohmann::ordered_json& json) {
  try {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("could not write JSON");
  }
}

} // namespace skarvel::commands
