#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

namespace skarvel::secrets {

// The secret fields of a target, in file order: those that hold a secret reference in some
// backend ("password", "crypt_password", "crypt_salt").
std::span<const std::string_view> field_names();

// A parsed secret reference: not set; a secret written in the file (plain or "literal:", with
// the secret in `value`); an environment variable (its name in `value`); or a keyring entry
// (its account in `value`, the default "{target}/{field}" already filled in).
struct SecretSource {
  enum class Kind { unset, plain, env, keyring };
  Kind kind = Kind::unset;
  std::string value;

  bool operator==(const SecretSource&) const = default;
};

// Parses a field's text. "literal:" (after leading white space) is tested first, then the
// trimmed text for "env:" and "keyring:"; everything else is the text exactly as written.
// The target and field names only fill in the default keyring account.
SecretSource parse(std::string_view text, std::string_view target, std::string_view field);

// The secret a reference points to; the empty string for an unset field. Environment values
// are returned unchanged; keyring entries are read through `keyring::client()`, which only
// happens for keyring references. Errors name the target and field and tell a missing
// variable, a missing entry (default or named account) and other keyring failures apart.
Result<std::string> resolve(std::string_view text, std::string_view target, std::string_view field);

// True when the trimmed text is not empty (the field has a secret, whatever its source).
bool is_set(std::string_view text);

// Where the secret is, for people: "unset", "the config file", "$NAME", "the keyring" or
// "the keyring entry '{account}'".
std::string source_of(std::string_view text);

// Writes `secret` under service "skarvel", account "{target}/{field}", creating the entry or
// replacing its secret. Errors: "could not address the keyring entry '{account}'" or "could
// not write the keyring entry '{account}'" over the keyring's reason.
Result<void> keyring_set(std::string_view target, std::string_view field, std::string_view secret);

// `keyring_set`, then reads the entry back through `resolve("keyring:", ...)` and compares
// byte for byte; a difference fails with "the keyring returned a different value for
// {target}/{field} — leaving the config alone".
Result<void> store_verified(std::string_view target, std::string_view field,
                            std::string_view secret);

// The text of the named secret field of `target` (one of `field_names`), or null for any other
// name.
const std::string* field_text(const Target& target, std::string_view field);
std::string* field_text(Target& target, std::string_view field);

// The secret fields of one target, each resolved at most once and only when first asked for
// (an empty field is the empty secret). A command holds one per target, so every step that
// needs a secret shares one keyring read. The secrets are wiped when it is dropped.
class TargetSecrets {
public:
  explicit TargetSecrets(const Target& target) : m_target(target), m_values(field_names().size()) {}
  TargetSecrets(const TargetSecrets&) = delete;
  TargetSecrets& operator=(const TargetSecrets&) = delete;
  ~TargetSecrets();

  const Target& target() const { return m_target; }
  // The secret of the named field ("password", "crypt_password" or "crypt_salt"), or
  // `resolve`'s error.
  const Result<std::string>& get(std::string_view field);

private:
  const Target& m_target;
  std::vector<std::optional<Result<std::string>>> m_values; // one per `field_names` entry
};

// The resolved secret of each secret field of `target`, through `resolve` with the field's
// name (an empty field is the empty secret); errors are `resolve`'s.
Result<std::string> password(const Target& target);
Result<std::string> crypt_password(const Target& target);
Result<std::string> crypt_salt(const Target& target);

// (target name, field name) of every secret kept as plaintext (or "literal:") in the file,
// for the targets whose name equals `filter` (all when absent).
std::vector<std::pair<std::string, std::string>>
stored_in_config(const Config& config, const std::optional<std::string>& filter);

// Moves those secrets into the keyring (each through `store_verified`) and rewrites the fields
// to "keyring:" in memory; stops at the first failure. The moved pairs, in order.
Result<std::vector<std::pair<std::string, std::string>>>
migrate_to_keyring(Config& config, const std::optional<std::string>& filter);

// The configuration text `previous` with the `moved` secrets (from `migrate_to_keyring`) written
// as "keyring:", every other byte as it was; `rewritten` (the new file) when they cannot be
// found in it. What a migration keeps of the file as it was: the plaintext it moved away goes.
std::string without_moved(std::string_view previous,
                          const std::vector<std::pair<std::string, std::string>>& moved,
                          std::string_view rewritten);

} // namespace skarvel::secrets
