#include "src/adhoc.hpp"

#include "engine/backends/registry.hpp"
#include <algorithm>

#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::adhoc {
namespace {

std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(text::trim(*value)) : std::string();
}

// An explicitly given value wins, even when empty; otherwise the environment, as long as it
// holds valid text.
std::string secret_value(const std::optional<std::string>& given, std::string_view variable,
                         const EnvLookup& env) {
  if (given) {
    return *given;
  }
  std::optional<std::string> value = env(variable);
  if (!value || !text::is_valid_utf8(*value)) {
    return {};
  }
  return *value;
}

std::string derived_name(std::string_view host) {
  const std::string_view label = host.substr(0, host.find_first_of(".:"));
  return label.empty() ? std::string("adhoc") : std::string(label);
}

} // namespace

EnvLookup process_env() { return paths::env_value; }

bool requested(const cli::AdHoc& options) {
  return options.host.has_value() || options.dest.has_value() || !options.sources.empty();
}

Result<bool> use_adhoc(const cli::Run& options) {
  if (!requested(options.adhoc)) {
    return false;
  }
  if (options.target) {
    return Error("--target names a target from the config; it can't be combined with the "
                 "ad-hoc --host/--dest/--source flags");
  }
  return true;
}

Result<Config> build_config(const cli::AdHoc& options, const EnvLookup& env) {
  Target target;

  const std::string backend = text::to_lower_ascii(text::trim(options.backend));
  const auto parsed = parse_backend(backend);
  if (!parsed) {
    return Error::make(
        "unknown --backend '{}' — use {}", backend,
        backends::spelled([](const backends::Descriptor&) { return true; }, ", ", " or "));
  }
  target.backend = *parsed;
  const Reach needs = reach(target.backend);

  // A disk has no login, so a password kept in the environment for other runs is not meant
  // for it; one given on the command line is, and validation refuses it.
  target.password = needs.logs_in ? secret_value(options.password, "SKARVEL_PASSWORD", env)
                                  : options.password.value_or(std::string());
  target.crypt_password = secret_value(options.crypt_password, "SKARVEL_CRYPT_PASSWORD", env);
  target.host = trimmed(options.host);
  const std::string name = trimmed(options.name);
  // An s3 host is an endpoint URL: the bucket names the target better.
  std::string named_after = target.host;
  if (target.backend == Backend::s3) {
    const std::string full = trimmed(options.dest);
    std::string_view dest = full;
    dest.remove_prefix(std::min(dest.find_first_not_of('/'), dest.size()));
    named_after = std::string(dest.substr(0, dest.find('/')));
  }
  target.name = name.empty() ? derived_name(named_after) : name;
  for (const std::string& source : options.sources) {
    const std::string_view value = text::trim(source);
    if (!value.empty()) {
      target.sources.emplace_back(value);
    }
  }
  target.dest = trimmed(options.dest);
  target.user = trimmed(options.user);

  if (target.dest.empty()) {
    return Error("ad-hoc run needs --dest");
  }
  if (target.sources.empty()) {
    return Error("ad-hoc run needs at least one --source");
  }
  if (needs.needs_host && target.host.empty()) {
    return Error::make(
        "--host is required for the {} backend",
        backends::spelled([](const backends::Descriptor& d) { return d.reach.needs_host; }, "/"));
  }
  if (needs.needs_user && target.user.empty()) {
    return Error::make(
        "--user is required for the {} backend",
        backends::spelled([](const backends::Descriptor& d) { return d.reach.needs_user; }, "/"));
  }

  target.exclude = options.excludes;
  target.bwlimit = trimmed(options.bwlimit);
  target.crypt_salt = options.crypt_salt.value_or(std::string());
  if (std::string key = trimmed(options.key); !key.empty()) {
    target.key = std::move(key);
  }
  target.port = options.port;
  target.strict_host_key = options.strict_host_key;

  Config config;
  config.targets.push_back(std::move(target));
  SKARVEL_TRY(config.validate());
  return config;
}

} // namespace skarvel::adhoc
