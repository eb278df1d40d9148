#include "engine/toml_writer.hpp"

#include <array>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "engine/config_fields.hpp"
#include "engine/text.hpp"

namespace skarvel::toml_writer {
namespace {

using config_fields::Field;
using config_fields::Presence;

// ---------------------------------------------------------------------------------------------
// The UTF-8 check: TOML files are UTF-8; a record holding other bytes cannot be written
// faithfully.

Result<void> check_utf8(std::string_view owner, std::string_view key, const std::string& value) {
  if (!text::is_valid_utf8(value)) {
    return Error::make("{}: {} is not valid UTF-8", owner, key);
  }
  return {};
}

Result<void> check_utf8(std::string_view owner, std::string_view key,
                        const std::optional<std::string>& value) {
  return value ? check_utf8(owner, key, *value) : Result<void>();
}

Result<void> check_utf8(std::string_view owner, std::string_view key,
                        const std::vector<std::string>& values) {
  for (const auto& value : values) {
    SKARVEL_TRY(check_utf8(owner, key, value));
  }
  return {};
}

// Fields of the other kinds hold no text.
template <typename V> Result<void> check_utf8(std::string_view, std::string_view, const V&) {
  return {};
}

// `kind` is "target" or "schedule"; a record is named by its `name`.
template <typename R, std::size_t N>
Result<void> check_record_utf8(std::string_view kind, const std::array<Field<R>, N>& fields,
                               const R& record) {
  const std::string owner = fmt::format("{} '{}'", kind, text::lossy_utf8(record.name));
  for (const auto& field : fields) {
    SKARVEL_TRY(std::visit(
        [&](auto member) { return check_utf8(owner, field.key, record.*member); }, field.member));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

// A TOML basic string. Control characters (C0, DEL and C1) are escaped so the file stays
// printable; other non-ASCII text is written as it is.
std::string toml_string(std::string_view s) {
  return text::quoted(s, [](unsigned code) { return fmt::format("\\u{:04X}", code); });
}

template <typename R, std::size_t N>
void write_record(std::string& out, std::string_view table, const std::array<Field<R>, N>& fields,
                  const R& record);

// One "key = value" line (or block) of each field kind (see config_fields::Member); `table` is
// the name of the table the record is written in.

void write_value(std::string& out, std::string_view, std::string_view key,
                 const std::string& value) {
  out += fmt::format("{} = {}\n", key, toml_string(value));
}

void write_value(std::string& out, std::string_view, std::string_view key, bool value) {
  out += fmt::format("{} = {}\n", key, value ? "true" : "false");
}

template <config_fields::Number U>
void write_value(std::string& out, std::string_view, std::string_view key, U value) {
  out += fmt::format("{} = {}\n", key, value);
}

template <config_fields::Enumeration E>
void write_value(std::string& out, std::string_view table, std::string_view key, E value) {
  write_value(out, table, key, std::string(to_string(value)));
}

void write_value(std::string& out, std::string_view table, std::string_view key,
                 const std::optional<std::string>& value) {
  if (value) {
    write_value(out, table, key, *value);
  }
}

void write_value(std::string& out, std::string_view, std::string_view key,
                 const std::vector<std::string>& items) {
  if (items.empty()) {
    out += fmt::format("{} = []\n", key);
    return;
  }
  out += fmt::format("{} = [\n", key);
  for (const auto& item : items) {
    out += "    " + toml_string(item) + ",\n";
  }
  out += "]\n";
}

void write_value(std::string& out, std::string_view table, std::string_view key,
                 const std::optional<Retention>& value) {
  if (value) {
    const std::string name = fmt::format("{}.{}", table, key);
    out += fmt::format("\n[{}]\n", name);
    write_record(out, name, config_fields::retention_fields, *value);
  }
}

// GCC 12 at -O2 and above instantiates the visit below for every kind of member the field
// variant can hold, also those a record such as Retention does not have, and then warns that
// such a member would lie outside `defaults` (-Warray-bounds): code that never runs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
template <typename R, std::size_t N>
void write_record(std::string& out, std::string_view table, const std::array<Field<R>, N>& fields,
                  const R& record) {
  static const R defaults{};
  for (const auto& field : fields) {
    std::visit(
        [&](auto member) {
          if (field.presence != Presence::unless_default || record.*member != defaults.*member) {
            write_value(out, table, field.key, record.*member);
          }
        },
        field.member);
  }
}
#pragma GCC diagnostic pop

} // namespace

Result<std::string> render(const Config& config) {
  for (const auto& t : config.targets) {
    SKARVEL_TRY(check_record_utf8("target", config_fields::target_fields, t),
                "could not serialize config");
  }
  for (const auto& s : config.schedules) {
    SKARVEL_TRY(check_record_utf8("schedule", config_fields::schedule_fields, s),
                "could not serialize config");
  }
  std::string out;
  if (config.notify) {
    write_value(out, {}, "notify", *config.notify);
  }
  if (config.targets.empty()) {
    // An empty array of tables has no table form; the inline form keeps the key present.
    out += "target = []\n";
  }
  bool first_table = out.empty();
  for (const auto& t : config.targets) {
    if (!first_table) {
      out += "\n";
    }
    first_table = false;
    out += "[[target]]\n";
    write_record(out, "target", config_fields::target_fields, t);
  }
  for (const auto& s : config.schedules) {
    out += "\n[[schedule]]\n";
    write_record(out, "schedule", config_fields::schedule_fields, s);
  }
  return out;
}

} // namespace skarvel::toml_writer
