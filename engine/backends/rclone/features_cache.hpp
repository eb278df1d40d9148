#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/backends/rclone/rclone.hpp"

namespace skarvel::features_cache {

// What `rclone backend features` reports is kept for this long after it was asked.
inline constexpr std::int64_t max_age_seconds = 86'400; // a day

// The file beside the history that keeps the answers.
inline constexpr std::string_view file_name = "rclone-features.json";

// What one answer holds good for: the remote asked, the rclone that answered (see
// `rclone_identity`) and the setup that defines the remote (see `setup_of`). An answer is
// used only for the same three.
struct Key {
  std::string remote;
  std::string rclone;
  std::string setup;

  bool operator==(const Key&) const = default;
};

// The answer kept in the cache text `text` for `key`, asked at most `max_age_seconds` before
// `now` (Unix seconds) and not more than a minute after it (a clock set back makes every answer
// old). Nothing for any other key, an old answer, or a text or entry that is not as
// `with_answer` writes it.
std::optional<rclone::Features> find(std::string_view text, const Key& key, std::int64_t now);

// The cache text `text` with the answer for `key` asked at `now` in place of any earlier one;
// answers that are old by `find`'s rule are dropped, and a text that cannot be read is
// started afresh.
std::string with_answer(std::string_view text, const Key& key, const rclone::Features& features,
                        std::int64_t now);

// Who answers: the rclone found first on PATH, as "{path} {size} {mtime in ns} {inode}", which
// changes whenever that rclone is replaced by another version. Nothing when there is none.
std::optional<std::string> rclone_identity();

// A fingerprint (16 hex digits) of what rclone reads to set up a remote: every `RCLONE_*`
// pair of `env`, sorted by name (a later pair of one name replacing an earlier one), and
// `config_files`, the configuration files rclone may read as "{path} {size} {mtime in ns}"
// (or "{path} missing"). A variable whose name holds PASS, SECRET, TOKEN, SALT or KEY counts by
// its name alone, so no secret goes into the fingerprint.
std::string setup_of(const std::vector<std::pair<std::string, std::string>>& env,
                     const std::vector<std::string>& config_files);

// The `RCLONE_*` variables of this process's environment, in its order.
std::vector<std::pair<std::string, std::string>> inherited_rclone_env();

// Where the cache file is kept: the folder of the history, set once by the command from the
// configuration file it uses. Without one (an ad-hoc run) nothing is cached.
void set_folder(std::optional<std::filesystem::path> folder);
const std::optional<std::filesystem::path>& folder();

// The cached answer for `key` in the cache file of `folder()`; nothing when there is no folder,
// no file, or no fresh answer (see `find`).
std::optional<rclone::Features> load(const Key& key);

// Keeps the answer in the cache file of `folder()` (0600, written beside it and renamed over
// it). A cache that cannot be written only costs the next command another question to rclone,
// so failures are silent.
void save(const Key& key, const rclone::Features& features);

} // namespace skarvel::features_cache
