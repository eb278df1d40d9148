/*
 * Keeps what rclone reported about a remote's features in a JSON file, so that a later command can
 * skip the question. `load` reads the file and lets `find` pick the entry for a key, while `save`
 * passes the old text through `with_answer` and writes the result back. Those two inner steps work
 * on text and a given time, with no file or clock of their own. The folder is state of the whole
 * process: until `set_folder` gives one, `load` finds nothing and `save` does nothing. Damaged
 * content counts as no answer, never as an error.
 */
#include "engine/backends/rclone/features_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/io.hpp"
#include "engine/lock.hpp"
#include "engine/paths.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace skarvel::features_cache {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An answer "asked" this far in the future is taken for one written before the clock went back.
constexpr std::int64_t clock_slack_seconds = 60;

// Both ends are inclusive. With now = 1,000,000, answers asked from 913,600 up to 1,000,060 are
// fresh.
bool fresh(std::int64_t asked, std::int64_t now) {
  return asked <= now + clock_slack_seconds && now - asked <= max_age_seconds;
}

// The type is checked before `get_ref`, which throws on a value that is not a string.
bool string_member(const json& entry, const char* name, const std::string& want) {
  const auto it = entry.find(name);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::optional<std::int64_t> asked_of(const json& entry) {
  const auto it = entry.find("asked");
  if (it == entry.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

// The features of one entry; nothing when a member is missing or of another type.
std::optional<rclone::Features> features_of(const json& entry) {
  const auto copy = entry.find("copy");
  const auto times = entry.find("mod_times");
  const auto purge = entry.find("purge");
  const auto hashes = entry.find("hashes");
  const auto is_flag = [&](const json::const_iterator& it) {
    return it != entry.end() && it->is_boolean();
  };
  // No default stands in for a missing flag: an entry that is only partly readable gives no
  // answer, and rclone is asked again.
  if (!is_flag(copy) || !is_flag(times) || !is_flag(purge) || hashes == entry.end() ||
      !hashes->is_array()) {
    return std::nullopt;
  }
  rclone::Features features;
  features.copy = copy->get<bool>();
  features.keeps_mod_times = times->get<bool>();
  features.purge = purge->get<bool>();
  for (const auto& hash : *hashes) {
    // One bad hash rejects the whole entry, since a shortened list would look like a complete
    // answer.
    if (!hash.is_string()) {
      return std::nullopt;
    }
    features.hashes.push_back(hash.get<std::string>());
  }
  return features;
}

// The entries of a cache text; an empty array for a text that is not a cache.
json entries_of(std::string_view text) {
  // Without exceptions a failed parse gives a discarded value, which is not an object and so takes
  // the branch below.
  auto doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return json::array();
  }
  const auto it = doc.find("entries");
  if (it == doc.end() || !it->is_array()) {
    return json::array();
  }
  return std::move(*it);
}

bool same_key(const json& entry, const Key& key) {
  return string_member(entry, "remote", key.remote) && string_member(entry, "rclone", key.rclone) &&
         string_member(entry, "setup", key.setup);
}

// "{size} {mtime in ns}" of a file, nothing when it cannot be looked at.
std::optional<std::string> stamp(const fs::path& path, struct stat& st) {
  // `stat` follows symbolic links, so the stamp is that of the target. `st` is filled for callers
  // that also need the mode or inode.
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // Nanoseconds are padded to nine digits so that the joined number is unambiguous: 5 s and 7 ns
  // give "5000000007", not "57".
  return fmt::format("{} {}{:09}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Any of these in a variable's name marks a value that may be a secret.
constexpr std::array<std::string_view, 5> secret_marks{"PASS", "SECRET", "TOKEN", "SALT", "KEY"};

// The one place the folder is stored; the static is built on first use, so it is ready however
// early it is called.
std::optional<fs::path>& folder_setting() {
  static std::optional<fs::path> setting;
  return setting;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

// The first entry with the key decides, even if it is old or malformed. That is enough because
// `with_answer` removes earlier entries of a key before adding its own.
std::optional<rclone::Features> find(std::string_view text, const Key& key, std::int64_t now) {
  for (const auto& entry : entries_of(text)) {
    if (!entry.is_object() || !same_key(entry, key)) {
      continue;
    }
    const auto asked = asked_of(entry);
    if (!asked || !fresh(*asked, now)) {
      return std::nullopt;
    }
    return features_of(entry);
  }
  return std::nullopt;
}

std::string with_answer(std::string_view text, const Key& key, const rclone::Features& features,
                        std::int64_t now) {
  json kept = json::array();
  for (auto& entry : entries_of(text)) {
    // The earlier answer for this key goes even if still fresh, so the new one cannot be hidden
    // behind it.
    if (!entry.is_object() || same_key(entry, key)) {
      continue;
    }
    const auto asked = asked_of(entry);
    // Entries that `find` would refuse are dropped here, which keeps the file from growing with
    // dead answers.
    if (asked && fresh(*asked, now) && features_of(entry)) {
      kept.push_back(std::move(entry));
    }
  }
  kept.push_back({{"remote", key.remote},
                  {"rclone", key.rclone},
                  {"setup", key.setup},
                  {"asked", now},
                  {"copy", features.copy},
                  {"mod_times", features.keeps_mod_times},
                  {"purge", features.purge},
                  {"hashes", features.hashes}});
  // `dump` throws on invalid UTF-8 by default, and a remote name or path may hold such bytes; they
  // are replaced instead.
  return json{{"entries", std::move(kept)}}.dump(-1, ' ', false, json::error_handler_t::replace) +
         "\n";
}

std::optional<std::string> rclone_identity() {
  for (const auto& dir : paths::path_dirs()) {
    const fs::path candidate = dir / "rclone";
    struct stat st {};
    const auto stamped = stamp(candidate, st);
    // A folder named "rclone" or a file that may not be executed is passed over, and the search
    // goes on along PATH.
    if (stamped && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      // The inode also tells apart a file swapped for another of the same size and time.
      return fmt::format("{} {} {}", candidate.string(), *stamped, st.st_ino);
    }
  }
  return std::nullopt;
}

std::string setup_of(const std::vector<std::pair<std::string, std::string>>& env,
                     const std::vector<std::string>& config_files) {
  // The map sorts by name and keeps one value for each, so the order of `env` matters only between
  // pairs of the same name.
  std::map<std::string, std::string> vars;
  for (const auto& [name, value] : env) {
    if (name.starts_with("RCLONE_")) {
      vars[name] = value;
    }
  }
  std::string text;
  for (const auto& [name, value] : vars) {
    const bool secret = std::ranges::any_of(
        secret_marks, [&](std::string_view mark) { return name.find(mark) != std::string::npos; });
    // A secret variable still counts by being there: adding or removing RCLONE_CONFIG_DAV_PASS
    // changes the fingerprint, a new value for it does not.
    text += secret ? fmt::format("{}\n", name) : fmt::format("{}={}\n", name, value);
  }
  for (const auto& file : config_files) {
    struct stat st {};
    // A file that cannot be looked at still adds a line, so creating it later changes the
    // fingerprint.
    text += fmt::format("file {} {}\n", file, stamp(file, st).value_or("missing"));
  }
  // Padding to 16 digits keeps the length fixed when the hash begins with zeros.
  return fmt::format("{:016x}", lock::fnv1a64(text));
}

std::vector<std::pair<std::string, std::string>> inherited_rclone_env() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The split is at the first '=', so a value may contain more of them.
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && entry.starts_with("RCLONE_")) {
      pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  return pairs;
}

void set_folder(std::optional<fs::path> folder) { folder_setting() = std::move(folder); }

const std::optional<fs::path>& folder() { return folder_setting(); }

std::optional<rclone::Features> load(const Key& key) {
  if (!folder()) {
    return std::nullopt;
  }
  // A file that cannot be read is an ordinary miss, as on the first run.
  const auto text = io::read_file(*folder() / file_name);
  if (!text) {
    return std::nullopt;
  }
  return find(*text, key, now_seconds());
}

void save(const Key& key, const rclone::Features& features) {
  if (!folder()) {
    return;
  }
  const fs::path file = *folder() / file_name;
  // The current text is read again so that answers for other keys survive the rewrite; an
  // unreadable file is treated as an empty cache.
  const auto text = io::read_file(file);
  (void)io::write_private(file, with_answer(text ? *text : "", key, features, now_seconds()));
}

} // namespace skarvel::features_cache
