// The configuration reader, validator and writer: any text either fails with a message or
// gives records that validate without crashing, and whatever the writer makes of them reads
// back as the same records.
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/text.hpp"
#include "engine/toml_nesting.hpp"
#include "engine/toml_reader.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace skarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)toml_nesting::check(text);
  std::vector<toml_reader::UnknownKey> unknown;
  auto config = toml_reader::parse(text, unknown);
  for (const auto& key : unknown) {
    fuzz::require(!toml_reader::describe(key).empty(), "an unknown key is described");
  }
  if (!config) {
    fuzz::require(!config.error().message().empty(), "a parse error has a message");
    return 0;
  }
  const auto valid = config->validate();
  if (!valid) {
    fuzz::require(!valid.error().message().empty(), "a validation error has a message");
  }
  const auto rendered = config->render();
  if (!rendered) {
    return 0;
  }
  fuzz::require(text::is_valid_utf8(*rendered), "the written file is UTF-8");
  std::vector<toml_reader::UnknownKey> unknown_again;
  const auto again = toml_reader::parse(*rendered, unknown_again);
  fuzz::require(again.has_value(), "the written file reads back");
  // Unknown keys of a retention table are kept in the records (they stop pruning) but, like
  // every unknown key, never written back.
  Config written = *config;
  for (auto& target : written.targets) {
    if (target.retention) {
      target.retention->unknown.clear();
    }
  }
  fuzz::require(*again == written, "the written file reads back as the same records");
  fuzz::require(unknown_again.empty(), "the written file has no unknown keys");
  fuzz::require(again->validate().has_value() == valid.has_value(),
                "the records read back validate alike");
  return 0;
}
