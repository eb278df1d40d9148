/*
 * Turns the options of a command line into a Config with one target, so a command can work without
 * a config file. declare binds options to the fields of a cli::AdHoc, which the parser then fills.
 * After parsing, use_adhoc chooses between this target and the configured ones, and build_config
 * cleans the values, applies the needs of the chosen backend and runs the validation of the
 * config. Environment variables are reached through the EnvLookup handed in, so a caller can
 * replace them.
 */
#include "src/adhoc.hpp"

#include <cstdint>

#include "engine/backends.hpp"
#include <algorithm>

#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::adhoc {
namespace {

// Unset and blank options both come out as the empty string, so build_config needs one emptiness
// test for either.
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
  // Text that is not UTF-8 counts as unset, with no error. The value is not trimmed, because
  // blanks can be part of a password.
  if (!value || !text::is_valid_utf8(*value)) {
    return {};
  }
  return *value;
}

std::string derived_name(std::string_view host) {
  const std::string_view label = host.substr(0, host.find_first_of(".:"));
  return label.empty() ? std::string("adhoc") : std::string(label);
}

// A port is plain decimal digits and at most 65535. The parser's own integer conversion would
// accept "0x16", read "010" as octal and take leading blanks, so it is done here.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits reach at most 99999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Leading zeros stay decimal: "022" goes 0, 2, 22.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // This must come before the cast, which would wrap 70000 to 4464.
  if (value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

constexpr std::string_view adhoc_group = "Ad-hoc target (no config file)";

// "Ad-hoc: backend — ssh (default), rclone, ftp or local (a disk of this machine)", from the
// registry; the shell completions read the values from it.
std::string_view backend_help() {
  // Static because the returned view, and the Option made from it, point into this string.
  static const std::string help =
      "Ad-hoc: backend — " + backends::spelled([](const backends::Descriptor&) { return true; },
                                               ", ", " or ", backends::Notes::with);
  return help;
}

} // namespace

// The parser writes through references to the fields of a, so that object must stay alive and in
// place until parsing ends.
void declare(cli::Options& options, cli::AdHoc& a, Sources sources, TargetRule target) {
  const auto adhoc = [](std::string_view names, std::string_view value_name,
                        std::string_view help) {
    return cli::Option{names, value_name, help, false, false, adhoc_group};
  };
  options.value(adhoc("--host", "HOST",
                      "Ad-hoc: destination host — an SSH/FTP hostname, or the rclone remote name "
                      "(empty with --backend rclone = a local path)"),
                a.host);
  // The default in the help is read from a.backend during this call, so the field must already
  // hold it.
  cli::Option backend = adhoc("--backend", "BACKEND", backend_help());
  backend.show_default = true;
  options.value(backend, a.backend);
  options.value(
      adhoc("--port", "PORT", "Ad-hoc: SSH/FTP port"),
      [&a](const std::string& text) -> std::string {
        // A returned text rejects the option and becomes the parser's message; an empty one
        // accepts it. The "22" below is for the help alone: a.port is not written unless --port is
        // given.
        const auto port = parse_port(text);
        if (!port) {
          return "'" + text + "' is not a port number (an integer from 0 to 65535)";
        }
        a.port = *port;
        return {};
      },
      "22");
  options.value(adhoc("--user", "USER", "Ad-hoc: username (SSH/FTP)"), a.user);
  options.value(adhoc("--key", "KEY", "Ad-hoc: path to the SSH private key"), a.key);
  options.value(adhoc("--password", "PASSWORD",
                      "Ad-hoc: login password / key passphrase / FTP password. WARNING: a value "
                      "here is visible to other local users in `ps` and /proc/<pid>/cmdline — "
                      "prefer the SKARVEL_PASSWORD environment variable"),
                a.password);
  options.value(adhoc("--dest", "DEST",
                      "Ad-hoc: destination root on the target (a <name>/<timestamp>/ tree is "
                      "made under it)"),
                a.dest);
  // Where --source is not declared, a.sources stays empty and only --host or --dest can trigger
  // the ad-hoc path.
  if (sources != Sources::none) {
    options.values(adhoc("--source", "SOURCES",
                         "Ad-hoc: a file/folder on this machine to back up. Repeat for several"),
                   a.sources);
  }
  options.value(adhoc("--name", "NAME",
                      "Ad-hoc: snapshot folder name under --dest (default: the host, else "
                      "\"adhoc\")"),
                a.name);
  if (sources != Sources::none) {
    options.values(adhoc("--exclude", "EXCLUDES", "Ad-hoc: an exclude pattern. Repeat for several"),
                   a.excludes);
    options.value(adhoc("--bwlimit", "BWLIMIT", "Ad-hoc: bandwidth limit, e.g. 2M or 500K"),
                  a.bwlimit);
  }
  options.flag(adhoc("--strict-host-key", {},
                     "Ad-hoc: require the host key to already be known "
                     "(StrictHostKeyChecking=yes)"),
               a.strict_host_key);
  options.value(adhoc("--crypt-password", "CRYPT_PASSWORD",
                      "Ad-hoc: encrypt the destination at rest (rclone/ftp) with this "
                      "passphrase. Same leak warning as --password — prefer "
                      "SKARVEL_CRYPT_PASSWORD"),
                a.crypt_password);
  options.value(
      adhoc("--crypt-salt", "CRYPT_SALT", "Ad-hoc: optional crypt salt (rclone crypt's password2)"),
      a.crypt_salt);
  if (target == TargetRule::required) {
    // Listing --source is harmless for a command without it, since the check skips option names
    // the parser does not know.
    options.required_unless(cli::target, {"--host", "--dest", "--source"});
  }
}

EnvLookup process_env() { return paths::env_value; }

bool requested(const cli::AdHoc& options) {
  // Presence counts, not content: a blank --host leads to build_config and its checks, not to a
  // silent run over the configured targets.
  return options.host.has_value() || options.dest.has_value() || !options.sources.empty();
}

Result<bool> use_adhoc(const cli::Run& options) {
  return use_adhoc(options.adhoc, options.target, Sources::required);
}

Result<bool> use_adhoc(const cli::AdHoc& options, const std::optional<std::string>& target,
                       Sources sources) {
  // Tested before the target, so --target together with --user alone is no conflict and stays on
  // the configured path.
  if (!requested(options)) {
    return false;
  }
  if (target) {
    return Error::make("--target names a target from the config; it can't be combined with the "
                       "ad-hoc {} flags",
                       sources == Sources::none ? "--host/--dest" : "--host/--dest/--source");
  }
  return true;
}

Result<Config> build_config(const cli::AdHoc& options, const EnvLookup& env, Sources sources) {
  Target target;

  // The backend is settled first because it decides which fields are required below. The cleaned
  // spelling is also what the error quotes: " SFTP " is reported as 'sftp'.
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
  // Read from the environment for any backend, unlike the login password, so one that cannot
  // encrypt is refused by validation.
  target.crypt_password = secret_value(options.crypt_password, "SKARVEL_CRYPT_PASSWORD", env);
  target.host = trimmed(options.host);
  const std::string name = trimmed(options.name);
  // A backend may bring its own naming function; a null pointer means the host is used.
  const auto adhoc_name = backends::of(target.backend).adhoc_name;
  const std::string named_after =
      adhoc_name != nullptr ? adhoc_name(target.host, trimmed(options.dest)) : target.host;
  // Only a derived name is cut at a dot or colon; a given one is kept whole.
  target.name = name.empty() ? derived_name(named_after) : name;
  for (const std::string& source : options.sources) {
    const std::string_view value = text::trim(source);
    // Dropping blank entries here lets the check for missing sources below see a list of blanks as
    // empty.
    if (!value.empty()) {
      target.sources.emplace_back(value);
    }
  }
  target.dest = trimmed(options.dest);
  target.user = trimmed(options.user);

  // These checks see trimmed values, so a blank --dest is a missing one. The first failure ends
  // the build.
  if (target.dest.empty()) {
    return Error("ad-hoc run needs --dest");
  }
  if (target.sources.empty() && sources == Sources::required) {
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

  // Excludes and the salt are passed on exactly as given, blanks included.
  target.exclude = options.excludes;
  target.bwlimit = trimmed(options.bwlimit);
  target.crypt_salt = options.crypt_salt.value_or(std::string());
  // A blank key leaves the field unset instead of holding an empty path.
  if (std::string key = trimmed(options.key); !key.empty()) {
    target.key = std::move(key);
  }
  target.port = options.port;
  target.strict_host_key = options.strict_host_key;

  Config config;
  // The target is moved away here, so later code must read it through config.targets.
  config.targets.push_back(std::move(target));
  if (config.targets.front().sources.empty()) {
    // A command that only reads the destination has no sources: every other rule of a target
    // is checked on a copy that names one.
    Config checked = config;
    checked.targets.front().sources = {"."};
    SKARVEL_TRY(checked.validate());
    return config;
  }
  SKARVEL_TRY(config.validate());
  return config;
}

} // namespace skarvel::adhoc
