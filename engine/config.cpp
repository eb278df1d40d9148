/*
 * Loads, checks and saves the configuration, and maps its enumeration values to and from their
 * spellings in the file. A load runs in one line: read the text, check that it is UTF-8, parse it,
 * hand out the warnings, then validate. The two saves render the whole text first and only then
 * write, without calling the validation themselves. Rules that differ by backend are not spelled
 * out per backend but asked of its descriptor, through optional check functions, its field list
 * and its reach flags. Apart from a table of backend spellings built on first use, nothing is
 * shared between calls.
 */
#include "engine/config.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/config_fields.hpp"
#include "engine/config_file.hpp"
#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"
#include "engine/toml_reader.hpp"
#include "engine/toml_writer.hpp"

namespace skarvel {
namespace {

// The file spelling of an enumeration value; the first spelling for a value outside the
// enumeration.
template <typename E> std::string_view spelling_of(E value) {
  // The argument only selects the overload, and so the table. The table must not be empty, since
  // the fallback below takes its first row.
  const auto& spellings = config_fields::spellings(value);
  const auto found = std::find_if(spellings.begin(), spellings.end(),
                                  [value](const auto& s) { return s.value == value; });
  return found != spellings.end() ? found->text : spellings.front().text;
}

// ---------------------------------------------------------------------------------------------
// Validation helpers

bool bad_argument(std::string_view value) {
  // A leading '-' would let a command line tool take the value for an option. An empty value
  // passes, so a caller that needs one has to check for it separately.
  return value.starts_with('-') || text::has_white_space_or_control(value);
}

// The first character must be a digit, the others may be digits, a dot or a unit letter in either
// case: "2M" and "1.5m" pass, "M2" and ".5M" do not.
bool is_rate(std::string_view value) {
  if (value.empty() || value[0] < '0' || value[0] > '9') {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') ||
           std::string_view(".KkMmGgTt").find(c) != std::string_view::npos;
  });
}

// `name_counts` holds how often each untrimmed name occurs among all targets.
std::optional<std::string>
validate_target(const Target& t,
                const std::unordered_map<std::string_view, std::size_t>& name_counts) {
  // The rules and nearly all messages use the trimmed name, so a name of nothing but blanks counts
  // as missing.
  const std::string name(text::trim(t.name));
  if (name.empty()) {
    return "a target is missing 'name'";
  }
  // Each target has a folder of this name: a separator, "." or ".." would lead to another place,
  // and "latest" is the name of the link a store keeps.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      text::has_control(name) || name == "." || name == ".." || name == "latest") {
    return fmt::format("target name '{}' is not allowed: it is used as a folder on the "
                       "destination, so it must not contain '/', '\\' or control characters, and "
                       "cannot be '.', '..' or 'latest'",
                       t.name);
  }
  // Checked for every backend, also one that needs no host; an empty host gets through here.
  if (bad_argument(t.host)) {
    return fmt::format(
        "target '{}': host must not start with '-' or contain whitespace/control characters", name);
  }
  // The backend's own rules come in two parts, this one for the connection and `check_fields`
  // further down; a null pointer means that it has none. The first message ends the validation, so
  // the order of the blocks decides which of several mistakes the user sees.
  const backends::Descriptor& backend = backends::of(t.backend);
  if (backend.check_connection != nullptr) {
    if (auto message = backend.check_connection(t, name)) {
      return message;
    }
  }
  if (bad_argument(t.user)) {
    return fmt::format(
        "target '{}': user must not start with '-' or contain whitespace/control characters", name);
  }
  // Every tool would read such a destination as one of its options.
  if (text::trim(t.dest).starts_with('-')) {
    return fmt::format("target '{}': dest must not start with '-'", name);
  }
  // The path is checked as written, before `key_path` expands a "~".
  if (t.key && !t.key->empty() && bad_argument(*t.key)) {
    return fmt::format(
        "target '{}': key path must not start with '-' or contain whitespace/control characters",
        name);
  }
  const auto healthcheck = text::trim(t.healthcheck);
  if (!healthcheck.empty() && !healthcheck.starts_with("http://") &&
      !healthcheck.starts_with("https://")) {
    return fmt::format("target '{}': healthcheck must be an http:// or https:// URL", name);
  }
  if (text::has_white_space_or_control(healthcheck)) {
    return fmt::format(
        "target '{}': healthcheck URL must not contain whitespace or control characters", name);
  }
  // The field is a plain string rather than an enumeration, so this comparison is what limits its
  // values. It is exact: an empty or padded value is refused.
  if (t.on_unreadable != "fail" && t.on_unreadable != "keep") {
    return fmt::format(R"(target '{}': on_unreadable must be "fail" or "keep")", name);
  }
  // Going through pointers avoids copying the lists and lets the message tell which one is at
  // fault by comparing addresses. An empty list passes.
  for (const auto* hooks : {&t.before, &t.after}) {
    if (std::ranges::any_of(*hooks,
                            [](const std::string& line) { return text::trim(line).empty(); })) {
      return fmt::format("target '{}': {} holds an empty command — each line is a command for "
                         "/bin/sh",
                         name, hooks == &t.before ? "before" : "after");
    }
  }
  if (t.hook_timeout == 0) {
    return fmt::format("target '{}': hook_timeout must be a number of seconds above 0", name);
  }
  const auto bwlimit = text::trim(t.bwlimit);
  if (!bwlimit.empty() && !is_rate(bwlimit)) {
    return fmt::format("target '{}': bwlimit must be a rate like 2M or 500K (digits with an "
                       "optional K/M/G/T suffix)",
                       name);
  }
  if (backend.check_fields != nullptr) {
    if (auto message = backend.check_fields(t, name)) {
      return message;
    }
  }
  // A region the backend would not read leaves the user believing it is in effect.
  const auto takes_region = [](const backends::Descriptor& d) {
    // The descriptor's field list decides, so a backend that starts to list "region" is accepted
    // here and named in the message without a change to this rule.
    return std::ranges::find(d.fields, std::string_view("region")) != d.fields.end();
  };
  if (!text::trim(t.region).empty() && !takes_region(backend)) {
    return fmt::format("target '{}': region needs the {} backend — the {} backend has no regions",
                       name, backends::spelled(takes_region, ", ", " or "), backend.spelling);
  }
  if (t.snapshots == Snapshots::btrfs && t.backend != Backend::local && t.backend != Backend::ssh) {
    return fmt::format("target '{}': snapshots = \"btrfs\" needs the local or ssh backend — "
                       "other targets make copies (rclone)",
                       name);
  }
  if (t.hard_links && !backend.reach.keeps_hard_links) {
    return fmt::format(
        "target '{}': hard_links = true needs the {} backend — the {} backend stores each name "
        "of a file as a copy of its own",
        name,
        backends::spelled([](const backends::Descriptor& d) { return d.reach.keeps_hard_links; },
                          ", ", " or "),
        backend.spelling);
  }
  // A passphrase that a backend would ignore leaves the snapshots in the clear: refused for a
  // backend whose own rules did not already.
  const bool encrypted = !text::trim(t.crypt_password).empty();
  // A passphrase of only blanks counts as none, here and in the salt rule below.
  if (encrypted && !backend.reach.encrypts) {
    return fmt::format(
        "target '{}': destination encryption needs the {} backend — the {} "
        "backend can't encrypt at rest",
        name,
        backends::spelled([](const backends::Descriptor& d) { return d.reach.encrypts; }, ", ",
                          " or "),
        backend.spelling);
  }
  if (!text::trim(t.crypt_salt).empty() && !encrypted) {
    return fmt::format("target '{}': crypt_salt is set but crypt_password is empty", name);
  }
  if (t.sources.empty()) {
    return fmt::format("target '{}' is missing 'sources'", name);
  }
  // rclone gives a source without a last component of its own ("/", "x/..") a made-up
  // folder, so two of them, or one and a source of that name, would share it too.
  const bool keeps_folder = backend.reach.slash_keeps_folder;
  std::set<std::string> seen;
  for (const auto& source : t.sources) {
    // A source for which the backend gives no folder is left out of the comparison. For the others
    // `insert` reports false on a repeat: with folders "docs", "music", "docs" the third source is
    // refused.
    const auto base = backend.source_folder(source);
    if (base && !seen.insert(*base).second) {
      return fmt::format("target '{}': two sources share the base name '{}' — they would "
                         "overwrite each other in the snapshot. Rename one, or split them into "
                         "separate targets.",
                         name, *base);
    }
  }
  // rsync copies such a source as its contents, straight into the snapshot's top, where they
  // could overwrite the files of another source. One source alone has the top to itself.
  // rclone copies it into its own folder like any other source; one with no folder of its own
  // (".") would land in a made-up one, so it keeps the rule everywhere.
  if (t.sources.size() > 1) {
    for (const auto& source : t.sources) {
      if (snapshot::contents_at_top(source) && !(keeps_folder && snapshot::source_folder(source))) {
        return fmt::format("target '{}': source '{}' ends with '/', so its contents would be "
                           "mixed with the other sources at the top of the snapshot — remove "
                           "the trailing '/'",
                           name, source);
      }
    }
  }
  // `at` throws for a name that is not in the map, so the counts must come from the same list as
  // the target. The count includes the target itself, hence more than 1.
  if (name_counts.at(t.name) > 1) {
    return fmt::format("multiple targets share the name '{}'", name);
  }
  return std::nullopt;
}

} // namespace

std::string_view to_string(Backend backend) { return backends::of(backend).spelling; }

std::string_view to_string(Frequency frequency) { return spelling_of(frequency); }

std::string_view to_string(Snapshots snapshots) { return spelling_of(snapshots); }

// A null from the registry becomes an empty optional, so an unknown spelling is left to the caller
// to report.
std::optional<Backend> parse_backend(std::string_view text) {
  const backends::Descriptor* found = backends::find(text);
  return found != nullptr ? std::optional(found->backend) : std::nullopt;
}

Reach reach(Backend backend) { return backends::of(backend).reach; }

namespace config_fields {

// The unnamed parameter only picks the overload. The table is built once, in registry order, and
// lives until the program ends, so the returned reference stays valid.
const std::vector<Spelling<Backend>>& spellings(Backend /*unused*/) {
  static const std::vector<Spelling<Backend>> all = [] {
    std::vector<Spelling<Backend>> found;
    for (const backends::Descriptor* descriptor : backends::all()) {
      found.push_back({descriptor->spelling, descriptor->backend});
    }
    return found;
  }();
  return all;
}

} // namespace config_fields

// Expanded on every call; the field itself keeps the text as the user wrote it.
std::optional<std::filesystem::path> Target::key_path() const {
  if (!key) {
    return std::nullopt;
  }
  return paths::expand_tilde(*key);
}

// In a validated target the user does not start with '-', so neither does this text, even when the
// user is empty.
std::string Target::ssh_dest() const { return user + "@" + host; }

// The pointer leads into `targets`: adding or removing targets can leave it dangling. The name is
// compared untrimmed.
const Target* Config::target(std::string_view name) const {
  for (const auto& t : targets) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

Target* Config::target(std::string_view name) {
  // `as_const` selects the const overload; without it this function would call itself forever.
  // Casting the const away is allowed because this object is not const here.
  return const_cast<Target*>(std::as_const(*this).target(name));
}

Result<Config> Config::parse(std::string_view text) { return toml_reader::parse(text); }

Result<Config> Config::load(const std::filesystem::path& path, const ConfigWarn& warn) {
  SKARVEL_TRY_ASSIGN(const std::string text, config_file::read(path));
  // Checked before parsing, so bad bytes are reported as a failure to read the file, with the
  // system's text for EILSEQ, and not as a TOML error.
  if (!text::is_valid_utf8(text)) {
    return Error::from_errno(EILSEQ).context("could not read config: {}", path.string());
  }
  std::vector<toml_reader::UnknownKey> unknown;
  // The result is not unwrapped yet: the keys collected so far must reach `warn` even when the
  // parse failed.
  auto parsed = toml_reader::parse(text, unknown);
  if (warn) {
    for (const auto& key : unknown) {
      warn(fmt::format("{}:{}: {}", path.string(), key.line, toml_reader::describe(key)));
    }
  }
  SKARVEL_TRY_ASSIGN(Config config, std::move(parsed), "invalid TOML in {}", path.string());
  SKARVEL_TRY(config.validate());
  return config;
}

Result<std::string> Config::render() const { return toml_writer::render(*this); }

Result<void> Config::save(const std::filesystem::path& path) const {
  // Rendering comes first, so that a failure in it returns before the file is touched.
  SKARVEL_TRY_ASSIGN(const std::string text, render());
  SKARVEL_TRY(io::write_private(path, text), "could not write {}", path.string());
  return {};
}

Result<void> Config::save_keeping_backup(
    const std::filesystem::path& path,
    const std::function<std::string(std::string_view previous)>& kept) const {
  // As in `save`, a failed render returns early, here before the backup is made as well.
  SKARVEL_TRY_ASSIGN(const std::string text, render());
  SKARVEL_TRY(io::write_private_keeping_backup(path, text, kept), "could not write {}",
              path.string());
  return {};
}

Result<void> Config::validate() const {
  // Counted once up front: comparing every target with every other grows with the square of a
  // long target list.
  std::unordered_map<std::string_view, std::size_t> name_counts;
  // The keys are views into the names in `targets`, which holds because the map does not outlive
  // this call. Names "nas", "usb", "nas" give nas 2 and usb 1, and the first "nas" is the one
  // reported.
  for (const auto& t : targets) {
    ++name_counts[t.name];
  }
  for (const auto& t : targets) {
    if (auto message = validate_target(t, name_counts)) {
      return Error(std::move(*message));
    }
  }
  for (const auto& s : schedules) {
    // The fields are unsigned, so upper bounds are enough. All three are checked whatever the
    // frequency, and for disabled schedules too: an hourly one with hour 24 is refused.
    if (s.minute > 59 || s.hour > 23 || s.weekday > 6) {
      return Error::make("schedule '{}' has an out-of-range time (minute 0–59, hour 0–23, "
                         "weekday 0–6)",
                         s.name);
    }
  }
  return {};
}

} // namespace skarvel
