// Secret references: every field text parses to one kind of source, is described for people,
// and only a blank text counts as unset. The input is the field text, NUL, the target name.
#include "engine/secrets.hpp"
#include "engine/text.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace skarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text_of(data, size), '\0', 2);
  const std::string_view text = parts[0];
  const std::string_view target = parts[1];
  for (const std::string_view field : secrets::field_names()) {
    const secrets::SecretSource source = secrets::parse(text, target, field);
    const bool unset = source.kind == secrets::SecretSource::Kind::unset;
    fuzz::require(unset == !secrets::is_set(text), "only a blank text is unset");
    fuzz::require((secrets::source_of(text) == "unset") == unset, "an unset field reads unset");
    if (source.kind == secrets::SecretSource::Kind::keyring) {
      fuzz::require(!source.value.empty(), "a keyring reference names an account");
    }
    if (source.kind == secrets::SecretSource::Kind::plain) {
      fuzz::require(text.find(source.value) != std::string_view::npos,
                    "a secret in the file is taken from the text");
    }
  }
  return 0;
}
