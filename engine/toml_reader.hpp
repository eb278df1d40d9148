#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

// Reading the configuration records from TOML text. Internal to the engine: callers use
// `Config::parse` and `Config::load`.
namespace skarvel::toml_reader {

// The table a key stands in.
enum class Table { top, target, retention, schedule };

// A key the reader passed over: as written, its line (1-based), its table and the name of the
// target or schedule that table belongs to (empty when it has none), and the known key of the
// same table it most likely misspells: one at most two edits away (an added, dropped, changed
// or swapped character), and fewer edits than the key is long.
struct UnknownKey {
  std::string key;
  std::size_t line = 0;
  Table table = Table::top;
  std::string owner;
  std::optional<std::string> suggestion;

  bool operator==(const UnknownKey&) const = default;
};

// The key as a user reads it in a warning, without position: "unknown key 'excludes' in target
// 'nas' (ignored) — did you mean 'exclude'?". The tables read "at the top level", "in target
// 'nas'", "in [target.retention] of target 'nas'" and "in schedule 'nightly'" ("in [[target]]"
// and the like when the owner has no name); a key with control characters is shown escaped.
std::string describe(const UnknownKey& unknown);

// The records in `text`, read by the field tables of engine/config_fields.hpp; unknown keys are
// skipped, nothing is validated. The error is one positioned message: "TOML parse error at line
// L, column C", the offending line with the span underlined, and the reason. Of several
// problems the first in file order is reported, a wrong type before a missing field.
Result<Config> parse(std::string_view text);

// `parse`, also giving each skipped key in file order through `unknown`: those met before a
// failure too, since a misspelt key often explains it. A key inside an unknown table is not
// reported on its own.
Result<Config> parse(std::string_view text, std::vector<UnknownKey>& unknown);

// `text` with the value of each of `fields` (a target's name, a key of its [[target]] table)
// written as the basic string `value`, every other byte as it was: comments and layout stay.
// Nothing when the text does not parse or one of the fields is not there.
std::optional<std::string>
with_target_values(std::string_view text,
                   const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string_view value);

} // namespace skarvel::toml_reader
