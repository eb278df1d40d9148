/*
 * Turns the text of a target's secret field into the secret, and moves plaintext secrets into the
 * keyring. `parse` sorts the text by its prefix and fills in the keyring account; `resolve` then
 * returns the text, reads the environment or asks the keyring client. `store_verified` writes
 * under the default account and reads back through `resolve`, and `migrate_to_keyring` rewrites a
 * field only after that has succeeded. The list from `field_names` decides which fields count as
 * secrets, also for the slots of `TargetSecrets`.
 */
#include "engine/secrets.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/config_fields.hpp"
#include "engine/keyring.hpp"
#include "engine/text.hpp"
#include "engine/toml_reader.hpp"

namespace skarvel::secrets {
namespace {

constexpr std::string_view literal_prefix = "literal:";
constexpr std::string_view env_prefix = "env:";
constexpr std::string_view keyring_prefix = "keyring:";

// The trimmed rest after "keyring:", or nothing when the text is no keyring reference. Shared
// by `parse` and `source_of`, which must tell a bare "keyring:" from a named account.
std::optional<std::string_view> keyring_rest(std::string_view text) {
  // White space goes on both sides of the prefix: " keyring: backup-nas " gives "backup-nas". A
  // bare "keyring:" gives an empty view, not nullopt, and the callers take that as the default
  // account.
  const std::string_view trimmed = text::trim(text);
  if (text::trim_start(text).starts_with(literal_prefix) || trimmed.starts_with(env_prefix) ||
      !trimmed.starts_with(keyring_prefix)) {
    return std::nullopt;
  }
  return text::trim(trimmed.substr(keyring_prefix.size()));
}

// The account behind a bare "keyring:", such as "nas/password". Reading, writing and the
// missing-entry advice must build it the same way, or a stored secret would not be found again.
std::string default_account(std::string_view target, std::string_view field) {
  return fmt::format("{}/{}", target, field);
}

Result<std::string> resolve_env(const std::string& name, std::string_view target,
                                std::string_view field) {
  if (name.empty()) {
    return Error::make("target '{}': {} is \"env:\" with no variable name", target, field);
  }
  // getenv would read "A=B" as the variable A whose value starts with "B=".
  const char* value = name.find_first_of(std::string_view("=\0", 2)) == std::string::npos
                          ? std::getenv(name.c_str())
                          : nullptr;
  // A name with a NUL would be cut short by c_str(), so it skips the lookup too and ends here. A
  // value that is not valid UTF-8 gets the same error; an empty value counts as set.
  if (value == nullptr || !text::is_valid_utf8(value)) {
    return Error::make("target '{}': {} reads ${}, which is not set", target, field, name);
  }
  return std::string(value);
}

Result<std::string> resolve_keyring(const std::string& account, std::string_view target,
                                    std::string_view field) {
  keyring::Client& client = keyring::client();
  SKARVEL_TRY_ASSIGN(const keyring::Entry entry, client.open(keyring::service_name, account),
                     "target '{}': could not address the keyring for {}", target, field);
  auto secret = client.read(entry);
  // The outer result says whether the keyring could be read, the inner optional whether the entry
  // exists; each case gets its own advice.
  if (!secret) {
    return Error::make("target '{}': could not read {} from the keyring ({}). On a headless "
                       "machine or from cron there is usually no unlocked keyring — use {} = "
                       "\"env:SOME_VAR\" for those runs instead",
                       target, field, secret.error().message(), field);
  }
  if (*secret) {
    return std::move(**secret);
  }
  // Compares accounts, not spelling: "keyring:nas/password" for the password of nas gets the same
  // advice as a bare "keyring:", because `keyring_set` writes that very entry.
  if (account != default_account(target, field)) {
    return Error::make("target '{}': {} points at the keyring entry '{}', which does not exist. "
                       "Create it in your keyring under the service '{}', or use a bare `{} = "
                       "\"keyring:\"` and let `skarvel secrets set --target {} --field {}` "
                       "manage it",
                       target, field, account, keyring::service_name, field, target, field);
  }
  return Error::make("target '{}': {} should be in the keyring under '{}', but there is no such "
                     "entry. Store it with `skarvel secrets set --target {} --field {}`",
                     target, field, account, target, field);
}

// Calls `visit(target, field, source)` for each secret field that the file holds as plaintext
// (or "literal:"), in the targets whose name equals `filter` (all when absent), in order; stops
// at the first error `visit` returns. `Targets` is a const or mutable vector of targets.
template <typename Targets, typename Visit>
Result<void> for_each_plain(Targets& targets, const std::optional<std::string>& filter,
                            Visit visit) {
  for (auto& target : targets) {
    if (filter && target.name != *filter) {
      continue;
    }
    for (const std::string_view field : field_names()) {
      // `source` holds its own copy of the secret, so `visit` may overwrite the field and still
      // use it. The dereference relies on each name from `field_names` being a std::string member
      // in `config_fields::target_fields`.
      const SecretSource source = parse(*field_text(target, field), target.name, field);
      if (source.kind == SecretSource::Kind::plain) {
        SKARVEL_TRY(visit(target, field, source));
      }
    }
  }
  return {};
}

} // namespace

SecretSource parse(std::string_view text, std::string_view target, std::string_view field) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) {
    return {SecretSource::Kind::unset, {}};
  }
  // Only the front is trimmed, as white space after the prefix belongs to the secret: "
  // literal:abc  " gives "abc  ". "literal:" alone is a plain empty secret, not an unset field.
  if (const std::string_view start = text::trim_start(text); start.starts_with(literal_prefix)) {
    return {SecretSource::Kind::plain, std::string(start.substr(literal_prefix.size()))};
  }
  if (trimmed.starts_with(env_prefix)) {
    return {SecretSource::Kind::env, std::string(text::trim(trimmed.substr(env_prefix.size())))};
  }
  if (const auto rest = keyring_rest(text)) {
    return {SecretSource::Kind::keyring,
            rest->empty() ? default_account(target, field) : std::string(*rest)};
  }
  return {SecretSource::Kind::plain, std::string(text)};
}

Result<std::string> resolve(std::string_view text, std::string_view target,
                            std::string_view field) {
  SecretSource source = parse(text, target, field);
  switch (source.kind) {
  case SecretSource::Kind::unset:
    return std::string();
  case SecretSource::Kind::plain:
    return std::move(source.value);
  case SecretSource::Kind::env:
    return resolve_env(source.value, target, field);
  case SecretSource::Kind::keyring:
    return resolve_keyring(source.value, target, field);
  }
  return std::string();
}

bool is_set(std::string_view text) { return !text::trim(text).empty(); }

std::string source_of(std::string_view text) {
  // Without a target and field, a bare "keyring:" parses to the account "/". The keyring case
  // therefore asks `keyring_rest` for the name as written and does not show `source.value`.
  const SecretSource source = parse(text, {}, {});
  switch (source.kind) {
  case SecretSource::Kind::unset:
    return "unset";
  case SecretSource::Kind::plain:
    return "the config file";
  case SecretSource::Kind::env:
    return fmt::format("${}", source.value);
  case SecretSource::Kind::keyring:
    if (const auto rest = keyring_rest(text); rest && !rest->empty()) {
      return fmt::format("the keyring entry '{}'", *rest);
    }
    return "the keyring";
  }
  return "unset";
}

Result<void> keyring_set(std::string_view target, std::string_view field, std::string_view secret) {
  // The default account is used even when the field's text names another entry, so the secret is
  // only found through a field that refers to this account.
  const std::string account = default_account(target, field);
  keyring::Client& client = keyring::client();
  SKARVEL_TRY_ASSIGN(const keyring::Entry entry, client.open(keyring::service_name, account),
                     "could not address the keyring entry '{}'", account);
  SKARVEL_TRY(client.write(entry, secret), "could not write the keyring entry '{}'", account);
  return {};
}

Result<void> store_verified(std::string_view target, std::string_view field,
                            std::string_view secret) {
  SKARVEL_TRY(keyring_set(target, field, secret));
  // The bare reference leads to the account just written, so the check takes the same path as a
  // later run. A failed read returns `resolve`'s own message.
  SKARVEL_TRY_ASSIGN(const std::string stored, resolve("keyring:", target, field));
  if (stored != secret) {
    return Error::make("the keyring returned a different value for {}/{} — leaving the config "
                       "alone",
                       target, field);
  }
  return {};
}

// The mutable overload only takes the member's address and writes nothing, so the cast lets both
// share one lookup.
const std::string* field_text(const Target& target, std::string_view field) {
  return field_text(const_cast<Target&>(target), field);
}

std::string* field_text(Target& target, std::string_view field) {
  const auto names = field_names();
  if (std::ranges::find(names, field) == names.end()) {
    return nullptr;
  }
  for (const auto& described : config_fields::target_fields) {
    if (described.key == field) {
      // Only a pointer to a std::string member can be returned; a secret name with no such entry
      // in the table ends in the null below.
      if (const auto* member = std::get_if<std::string Target::*>(&described.member)) {
        return &(target.*(*member));
      }
    }
  }
  return nullptr;
}

std::span<const std::string_view> field_names() { return backends::secret_fields(); }

Result<std::string> password(const Target& target) {
  return resolve(target.password, target.name, "password");
}

Result<std::string> crypt_password(const Target& target) {
  return resolve(target.crypt_password, target.name, "crypt_password");
}

Result<std::string> crypt_salt(const Target& target) {
  return resolve(target.crypt_salt, target.name, "crypt_salt");
}

std::vector<std::pair<std::string, std::string>>
stored_in_config(const Config& config, const std::optional<std::string>& filter) {
  std::vector<std::pair<std::string, std::string>> stored;
  (void)for_each_plain(
      config.targets, filter,
      [&stored](const Target& target, std::string_view field, const SecretSource&) -> Result<void> {
        stored.emplace_back(target.name, std::string(field));
        return {};
      });
  return stored;
}

Result<std::vector<std::pair<std::string, std::string>>>
migrate_to_keyring(Config& config, const std::optional<std::string>& filter) {
  std::vector<std::pair<std::string, std::string>> moved;
  auto store = [&moved](Target& target, std::string_view field,
                        const SecretSource& source) -> Result<void> {
    // The field must keep its text until the keyring has given back the same bytes, so the rewrite
    // comes after this check. On failure, fields moved earlier already read "keyring:" in
    // `config`, but the caller gets no list of them.
    SKARVEL_TRY(store_verified(target.name, field, source.value));
    *field_text(target, field) = "keyring:";
    moved.emplace_back(target.name, std::string(field));
    return {};
  };
  SKARVEL_TRY(for_each_plain(config.targets, filter, store));
  return moved;
}

// A plain memset on memory about to be freed may be optimized away, which explicit_bzero prevents.
// Slots never asked for, or holding an error, are skipped.
TargetSecrets::~TargetSecrets() {
  for (auto& value : m_values) {
    if (value && *value) {
      ::explicit_bzero((*value)->data(), (*value)->size());
    }
  }
}

const Result<std::string>& TargetSecrets::get(std::string_view field) {
  const auto names = field_names();
  std::size_t index = 0;
  while (index < names.size() && names[index] != field) {
    ++index;
  }
  if (index == names.size()) {
    static const Result<std::string> unknown = Error("no such secret field");
    return unknown;
  }
  auto& value = m_values[index];
  // An error is kept like a secret, so a failing keyring is asked once per field. `m_values` is
  // never resized, so the returned reference lives as long as this object.
  if (!value) {
    const std::string* text = field_text(m_target, field);
    value = resolve(*text, m_target.name, field);
  }
  return *value;
}

std::string without_moved(std::string_view previous,
                          const std::vector<std::pair<std::string, std::string>>& moved,
                          std::string_view rewritten) {
  if (auto kept = toml_reader::with_target_values(previous, moved, "keyring:")) {
    return std::move(*kept);
  }
  return std::string(rewritten);
}

} // namespace skarvel::secrets
