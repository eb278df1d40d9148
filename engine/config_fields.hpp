#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/config.hpp"

// The fields of the configuration records, each described once: its key in the file, the
// member that holds it and how it is present. The TOML reader, the UTF-8 check before writing
// and the writer all work from these tables, in table order, which is the order of the keys in
// a written file. Internal to the engine.
namespace skarvel::config_fields {

// How a field is present in the file.
enum class Presence {
  required,           // reading fails without it ("missing field"); always written
  required_to_log_in, // as `required` for a target whose backend logs in somewhere; a local
                      // disk's target may leave it out; always written
  defaulted,          // reading keeps the default without it; always written
  unless_default,     // reading keeps the default without it; written only when it differs from it
};

// The member of record R that holds a field; its type is the field's kind: a string, a
// boolean, an unsigned integer (named u8/u16/u32 in messages), an enumeration spelled by
// `spellings`, an optional string, a list of strings, or an optional Retention, which is the
// sub-table "[{record}.{key}]" read and written through `retention_fields`. A sub-table field
// comes after every plain field of its record, as TOML wants.
template <typename R>
using Member = std::variant<std::string R::*, bool R::*, std::uint8_t R::*, std::uint16_t R::*,
                            std::uint32_t R::*, Backend R::*, Frequency R::*, Snapshots R::*,
                            std::optional<std::string> R::*, std::vector<std::string> R::*,
                            std::optional<Retention> R::*>;

// The kinds of field with a template for all their types: unsigned integers (bool is a kind of
// its own) and enumerations.
template <typename T>
concept Number = std::unsigned_integral<T> && !std::same_as<T, bool>;
template <typename T>
concept Enumeration = std::is_enum_v<T>;

template <typename R> struct Field {
  std::string_view key;
  Member<R> member;
  Presence presence;
};

inline constexpr std::array<Field<Retention>, 4> retention_fields = {{
    {"keep_last", &Retention::keep_last, Presence::defaulted},
    {"keep_daily", &Retention::keep_daily, Presence::defaulted},
    {"keep_weekly", &Retention::keep_weekly, Presence::defaulted},
    {"keep_monthly", &Retention::keep_monthly, Presence::defaulted},
}};

// Sized by its rows, so that a new key is one line.
inline constexpr auto target_fields = std::to_array<Field<Target>>({
    {"name", &Target::name, Presence::required},
    {"backend", &Target::backend, Presence::unless_default},
    {"host", &Target::host, Presence::required_to_log_in},
    {"user", &Target::user, Presence::defaulted},
    {"port", &Target::port, Presence::defaulted},
    {"key", &Target::key, Presence::unless_default},
    {"password", &Target::password, Presence::unless_default},
    {"strict_host_key", &Target::strict_host_key, Presence::unless_default},
    {"dest", &Target::dest, Presence::required},
    {"region", &Target::region, Presence::unless_default},
    {"sources", &Target::sources, Presence::required},
    {"exclude", &Target::exclude, Presence::unless_default},
    {"vpn", &Target::vpn, Presence::unless_default},
    {"healthcheck", &Target::healthcheck, Presence::unless_default},
    {"healthcheck_start", &Target::healthcheck_start, Presence::unless_default},
    {"bwlimit", &Target::bwlimit, Presence::unless_default},
    {"crypt_password", &Target::crypt_password, Presence::unless_default},
    {"crypt_salt", &Target::crypt_salt, Presence::unless_default},
    {"ssh_multiplex", &Target::ssh_multiplex, Presence::unless_default},
    {"snapshots", &Target::snapshots, Presence::unless_default},
    {"on_unreadable", &Target::on_unreadable, Presence::unless_default},
    {"optional", &Target::optional, Presence::unless_default},
    {"hard_links", &Target::hard_links, Presence::unless_default},
    {"before", &Target::before, Presence::unless_default},
    {"after", &Target::after, Presence::unless_default},
    {"hook_timeout", &Target::hook_timeout, Presence::unless_default},
    {"retention", &Target::retention, Presence::unless_default},
});

inline constexpr std::array<Field<Schedule>, 7> schedule_fields = {{
    {"name", &Schedule::name, Presence::required},
    {"target", &Schedule::target, Presence::required},
    {"frequency", &Schedule::frequency, Presence::required},
    {"minute", &Schedule::minute, Presence::defaulted},
    {"hour", &Schedule::hour, Presence::defaulted},
    {"weekday", &Schedule::weekday, Presence::defaulted},
    {"enabled", &Schedule::enabled, Presence::defaulted},
}};

// One file spelling of an enumeration value.
template <typename E> struct Spelling {
  std::string_view text;
  E value;
};

// The spellings of each enumeration, in the order messages list them: the backends' from the
// registry (engine/backends.hpp).
const std::vector<Spelling<Backend>>& spellings(Backend);
inline constexpr std::array<Spelling<Frequency>, 3> frequency_spellings = {{
    {"hourly", Frequency::hourly},
    {"daily", Frequency::daily},
    {"weekly", Frequency::weekly},
}};

constexpr const auto& spellings(Frequency) { return frequency_spellings; }
inline constexpr std::array<Spelling<Snapshots>, 3> snapshots_spellings = {{
    {"auto", Snapshots::automatic},
    {"hardlinks", Snapshots::hardlinks},
    {"btrfs", Snapshots::btrfs},
}};
constexpr const auto& spellings(Snapshots) { return snapshots_spellings; }

} // namespace skarvel::config_fields
