#include "desktop/model.hpp"

#include <array>
#include <ranges>
#include <utility>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/lock.hpp"
#include "engine/paths.hpp"
#include "engine/snapshot.hpp"
#include "engine/store.hpp"

namespace skarvel::desktop::model {

std::vector<TargetRow> rows(const Config& config, const history::History& history) {
  std::vector<TargetRow> out;
  for (const Target& target : config.targets) {
    TargetRow row{target.name, store::label(target), std::nullopt, false};
    for (const auto& entry : std::ranges::reverse_view(history.entries)) {
      if (entry.target == target.name && entry.op == "backup") {
        row.last = entry;
        break;
      }
    }
    const auto busy = lock::held(target);
    row.busy = busy && *busy;
    out.push_back(std::move(row));
  }
  return out;
}

std::string last_result(const std::optional<history::LogEntry>& last) {
  if (!last) {
    return "never";
  }
  if (last->ok) {
    return fmt::format("✓ {}", last->time);
  }
  return fmt::format("✗ {} — {}", last->time, last->detail);
}

std::string retention_preview(const std::optional<Retention>& retention) {
  const Retention tiers = retention.value_or(Retention{});
  std::vector<std::string> parts;
  const auto plural = [](std::uint32_t n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  if (tiers.keep_last > 0) {
    parts.push_back(fmt::format("the last {}", tiers.keep_last));
  }
  if (tiers.keep_daily > 0) {
    parts.push_back(fmt::format("one a day for {}", plural(tiers.keep_daily, "day")));
  }
  if (tiers.keep_weekly > 0) {
    parts.push_back(fmt::format("one a week for {}", plural(tiers.keep_weekly, "week")));
  }
  if (tiers.keep_monthly > 0) {
    parts.push_back(fmt::format("one a month for {}", plural(tiers.keep_monthly, "month")));
  }
  if (parts.empty()) {
    return "keeps every snapshot";
  }
  std::string text = "keeps " + parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

// The one list of which connection fields each backend uses, until the backends describe
// their own fields.
std::vector<std::string_view> backend_fields(Backend backend) {
  switch (backend) {
  case Backend::ssh:
    return {"host",          "user",    "port", "key",        "password", "strict_host_key",
            "ssh_multiplex", "bwlimit", "vpn",  "healthcheck"};
  case Backend::rclone:
    return {"host", "crypt_password", "crypt_salt", "bwlimit", "vpn", "healthcheck"};
  case Backend::ftp:
    return {"host",       "user",    "port", "password",   "crypt_password",
            "crypt_salt", "bwlimit", "vpn",  "healthcheck"};
  case Backend::local:
    return {"bwlimit", "healthcheck"};
  case Backend::s3: {
    const auto own = backends::of(backend).fields;
    std::vector<std::string_view> fields(own.begin(), own.end());
    fields.insert(fields.end(), {"bwlimit", "vpn", "healthcheck"});
    return fields;
  }
  }
  return {};
}

std::string field_of_message(std::string_view message) {
  // The engine's messages name the field right after "target '{name}': ", or say what the
  // field is for.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> phrases = {{
      {"destination encryption", "crypt_password"},
      {"key path", "key"},
      {"two sources", "sources"},
      {"source '", "sources"},
      {"is missing 'sources'", "sources"},
  }};
  for (const auto& [phrase, field] : phrases) {
    if (message.find(phrase) != std::string_view::npos) {
      return std::string(field);
    }
  }
  if (message.starts_with("target name") || message.starts_with("a target is missing 'name'") ||
      message.starts_with("multiple targets share the name")) {
    return "name";
  }
  if (const auto at = message.find("has no use for "); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + std::string_view("has no use for ").size());
    return std::string(rest.substr(0, rest.find_first_of(" ,—")));
  }
  if (const auto at = message.find("': "); at != std::string_view::npos) {
    std::string_view rest = message.substr(at + 3);
    const std::string_view word = rest.substr(0, rest.find_first_of(" '"));
    static constexpr std::array<std::string_view, 10> fields = {
        "host",       "user",           "dest",     "healthcheck", "bwlimit",
        "crypt_salt", "crypt_password", "password", "port",        "vpn"};
    for (const std::string_view field : fields) {
      if (word == field) {
        return std::string(field);
      }
    }
  }
  return "";
}

std::optional<std::filesystem::path> original_folder(const Target& target, std::string_view path) {
  const std::string_view top = path.substr(0, path.find('/'));
  const bool keeps_folder = reach(target.backend).slash_keeps_folder;
  for (const std::string& source : target.sources) {
    std::filesystem::path normal = paths::expand_tilde(source).lexically_normal();
    if (!normal.has_filename()) {
      normal = normal.parent_path();
    }
    if (!keeps_folder && snapshot::contents_at_top(source)) {
      // Its contents are the snapshot's top, whatever the path starts with.
      return normal;
    }
    const auto folder = snapshot::source_folder(source);
    if (folder && *folder == top) {
      return normal.parent_path();
    }
  }
  return std::nullopt;
}

std::filesystem::path default_config_path() {
  if (const auto named = paths::env_value("SKARVEL_CONFIG")) {
    return *named;
  }
  if (auto user = paths::user_config_file()) {
    return *user;
  }
  return "skarvel.toml";
}

} // namespace skarvel::desktop::model
