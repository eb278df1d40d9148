/*
 * Builds the rclone command lines, remote names and environment pairs for a target, and reads
 * rclone's text output back into values; no function in it starts a process. For a backup,
 * parse_listing sorts the root's entries into complete and interrupted snapshots, and run_cmds
 * uses that to refuse a taken name, pick the previous snapshot and put the copies of backup_cmds
 * between creating and deleting a marker. Those calls must run in order and stop at the first
 * failure, so that the marker outlives a broken run. For a check, check_mode picks the comparison,
 * check_args words it and read_check interprets the result.
 */
#include "engine/rclone.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <ranges>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/paths.hpp"
#include "engine/rsync.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::rclone {
namespace {

constexpr std::string_view crypt_prefix = "RCLONE_CONFIG_KCRYPT_";
constexpr std::string_view marker_suffix = ".incomplete";

// rclone's "Precision" for a remote that keeps no modification times: 100 years in ns.
constexpr std::int64_t mod_time_not_supported = 3153600000000000000;

// Strips both ends, so "//backups/" becomes "backups" and "/" becomes the empty string.
std::string_view strip_slashes(std::string_view s) {
  s = text::strip_trailing_slashes(s);
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  return s;
}

// A value of nothing but white space counts as not set; the reference itself is not resolved here.
bool is_set(std::string_view reference) { return !text::trim(reference).empty(); }

// The remote the crypt remote wraps: the destination without the target's name.
std::string crypt_remote(const Target& target) {
  // The name is left out because root() appends it behind "kcrypt:". An ftp dest of "/backups/"
  // gives ":ftp:backups" here and "kcrypt:offsite" there.
  if (target.backend == Backend::ftp) {
    return ":ftp:" + std::string(strip_slashes(target.dest));
  }
  const std::string_view dest = text::strip_trailing_slashes(target.dest);
  const std::string_view host = text::trim(target.host);
  if (!host.empty()) {
    return std::string(host) + ":" + std::string(dest);
  }
  return std::string(dest);
}

std::string local_text(const std::filesystem::path& path) {
  return text::lossy_utf8(path.native());
}

// The last whitespace-separated word of `prefix` as an unsigned decimal ("+" allowed).
std::optional<std::uint64_t> trailing_number(std::string_view prefix) {
  // The text comes from in front of a phrase, so it normally ends in a space: "NOTICE: 12 " must
  // still give 12.
  prefix = text::trim_end(prefix);
  std::size_t start = prefix.size();
  // Walks back over digits and plus signs; `start` ends on the first character of the candidate
  // word.
  while (start > 0 &&
         (prefix[start - 1] == '+' || (prefix[start - 1] >= '0' && prefix[start - 1] <= '9'))) {
    --start;
  }
  const std::string_view before = prefix.substr(0, start);
  // The word must be the whole token: what precedes it is white space or nothing.
  if (!before.empty() && text::trim_end(before).size() == before.size()) {
    return std::nullopt;
  }
  std::string_view word = prefix.substr(start);
  // Just one leading plus is dropped. A further one, as in "++7" or "1+2", fails the digit test in
  // the loop.
  if (!word.empty() && word.front() == '+') {
    word.remove_prefix(1);
  }
  if (word.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : word) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the 64-bit maximum and passes, while for 6 the limit drops to
    // 1844674407370955160 and the number is rejected.
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

} // namespace

// Stays the plain path even when the target is encrypted; root() makes that choice. The slash
// before the name is added in each branch, so ftp with dest "/" gives ":ftp:/offsite".
std::string base(const Target& target) {
  if (target.backend == Backend::ftp) {
    return ":ftp:" + std::string(strip_slashes(target.dest)) + "/" + target.name;
  }
  const std::string_view dest = text::strip_trailing_slashes(target.dest);
  const std::string_view host = text::trim(target.host);
  if (!host.empty()) {
    return std::string(host) + ":" + std::string(dest) + "/" + target.name;
  }
  return std::string(dest) + "/" + target.name;
}

// The passphrase alone decides; a salt without a passphrase does not turn encryption on.
bool is_encrypted(const Target& target) { return is_set(target.crypt_password); }

// The name "kcrypt" is defined by the RCLONE_CONFIG_KCRYPT_ variables from env(), so a command
// using this root needs those pairs in its environment.
std::string root(const Target& target) {
  if (is_encrypted(target)) {
    return "kcrypt:" + target.name;
  }
  return base(target);
}

// A source without a last component, such as "/" or "/srv/..", goes into a folder called "data".
std::string basename(std::string_view source) {
  return snapshot::source_folder(source).value_or("data");
}

// The "-" makes rclone read the secret from standard input, which keeps it out of the argument
// list.
std::vector<std::string> obscure_args() { return {"obscure", "-"}; }

// Expects secrets that are already obscured, the form rclone wants in these variables. FTP pairs
// come first, then the crypt pairs; a plain named remote or local path gets none.
Env env(const Target& target, const Obscured& secrets) {
  Env pairs;
  if (target.backend == Backend::ftp) {
    pairs.emplace_back("RCLONE_FTP_HOST", std::string(text::trim(target.host)));
    pairs.emplace_back("RCLONE_FTP_USER", std::string(text::trim(target.user)));
    pairs.emplace_back("RCLONE_FTP_PORT", target.port == 0 ? "21" : std::to_string(target.port));
    pairs.emplace_back("RCLONE_FTP_DISABLE_MLSD", "true");
    // Added even when the password is empty, so the variable is present for each ftp target.
    pairs.emplace_back("RCLONE_FTP_PASS", secrets.ftp_password);
  }
  if (is_encrypted(target)) {
    // rclone reads RCLONE_CONFIG_<NAME>_<KEY> as a remote definition, so these pairs create
    // "kcrypt" without an entry in a config file.
    const std::string prefix(crypt_prefix);
    pairs.emplace_back(prefix + "TYPE", "crypt");
    pairs.emplace_back(prefix + "REMOTE", crypt_remote(target));
    pairs.emplace_back(prefix + "PASSWORD", secrets.crypt_password);
    if (secrets.crypt_salt) {
      pairs.emplace_back(prefix + "PASSWORD2", *secrets.crypt_salt);
    }
  }
  return pairs;
}

std::string snapshot_path(const Target& target, std::string_view name) {
  return root(target) + "/" + std::string(name);
}

// The marker sits beside the snapshot folder, not inside it. It can therefore exist before the
// folder does, and one listing of the root shows both.
std::string incomplete_marker(const Target& target, std::string_view name) {
  return snapshot_path(target, name) + std::string(marker_suffix);
}

std::vector<std::string> marker_create_args(const Target& target, std::string_view name) {
  return {"touch", incomplete_marker(target, name)};
}

std::vector<std::string> marker_delete_args(const Target& target, std::string_view name) {
  return {"deletefile", incomplete_marker(target, name)};
}

// Text for display: arguments with a space come out quoted, while `args` keeps them as single
// entries.
std::string render(const Invocation& call) { return call.program + " " + rsync::render(call.args); }

// Gives nullopt only when the text is not a JSON object. A member that is absent or has the wrong
// type leaves its field at the default, so "{}" is a valid answer with nothing supported.
std::optional<Features> parse_features(std::string_view json) {
  // With exceptions off, a syntax error yields a discarded value, which the next test catches.
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  Features result;
  if (const auto features = doc.find("Features"); features != doc.end() && features->is_object()) {
    const auto copy = features->find("Copy");
    result.copy = copy != features->end() && copy->is_boolean() && copy->get<bool>();
  }
  if (const auto hashes = doc.find("Hashes"); hashes != doc.end() && hashes->is_array()) {
    for (const auto& hash : *hashes) {
      if (hash.is_string()) {
        result.hashes.push_back(hash.get<std::string>());
      }
    }
  }
  if (const auto precision = doc.find("Precision"); precision != doc.end()) {
    // The JSON library stores non-negative integers as unsigned, so ordinary values take this
    // branch and negative ones the next. A fraction such as 1.5 takes neither.
    if (precision->is_number_unsigned()) {
      result.keeps_mod_times =
          precision->get<std::uint64_t>() < static_cast<std::uint64_t>(mod_time_not_supported);
    } else if (precision->is_number_integer()) {
      result.keeps_mod_times = precision->get<std::int64_t>() < mod_time_not_supported;
    }
  }
  return result;
}

// For a remote the path is left off, as in "myremote:". A blank host has no remote name to ask
// about, so the local path is used.
std::string features_remote(const Target& target) {
  if (is_encrypted(target)) {
    return "kcrypt:";
  }
  if (target.backend == Backend::ftp) {
    return ":ftp:";
  }
  const std::string_view host = text::trim(target.host);
  if (!host.empty()) {
    return std::string(host) + ":";
  }
  return std::string(text::strip_trailing_slashes(target.dest)) + "/" + target.name;
}

// Looks beneath the encryption, because a crypt remote reports no hashes of its own even where the
// storage holding the encrypted files does.
std::string storage_remote(const Target& target) {
  return is_encrypted(target) ? crypt_remote(target) : features_remote(target);
}

// Without an answer the result is false. Both abilities are needed: the server must copy by
// itself, and times must be kept, or a changed file of equal size could pass for the old one.
bool copy_dest_safe(const std::optional<Features>& features) {
  return features && features->copy && features->keeps_mod_times;
}

std::vector<Invocation> backup_cmds(const Target& target, std::string_view name,
                                    const std::optional<std::string>& previous, DryRun dry_run) {
  const std::string snapshot = snapshot_path(target, name);
  const std::string_view bwlimit = text::trim(target.bwlimit);
  std::vector<Invocation> calls;
  calls.reserve(target.sources.size());
  for (const auto& source : target.sources) {
    const std::string folder = basename(source);
    const std::filesystem::path expanded = paths::expand_tilde(std::filesystem::path(source));
    std::error_code ec;
    // The error_code form does not throw. A source that is absent or cannot be examined counts as
    // a folder and gets "copy", leaving the complaint to rclone.
    const bool is_file = std::filesystem::is_regular_file(expanded, ec);

    Invocation call{"rclone", {}};
    call.args.emplace_back(is_file ? "copyto" : "copy");
    if (dry_run == DryRun::yes) {
      call.args.emplace_back("--dry-run");
    }
    call.args.emplace_back("-v");
    // rclone refuses `copyto` together with filters ("can't limit to single files when using
    // filters"), and an explicitly listed file is meant to be copied anyway.
    if (!is_file) {
      for (const auto& pattern : target.exclude) {
        call.args.push_back("--exclude=" + pattern);
      }
    }
    if (!bwlimit.empty()) {
      call.args.push_back("--bwlimit=" + std::string(bwlimit));
    }
    // Points at the same folder inside the previous snapshot, since rclone looks files up there by
    // their path below the source. Single files are uploaded in full.
    if (!is_file && previous) {
      call.args.emplace_back("--copy-dest");
      call.args.push_back(snapshot_path(target, *previous) + "/" + folder);
    }
    // Ends the options, so a path beginning with "-" is still read as a path.
    call.args.emplace_back("--");
    call.args.push_back(local_text(expanded));
    call.args.push_back(fmt::format("{}/{}", snapshot, folder));
    calls.push_back(std::move(call));
  }
  return calls;
}

// Returns the calls in the order they must run. The name is tested first, in dry runs too, and a
// leftover marker without a folder also counts as taken.
Result<std::vector<Invocation>> run_cmds(const Target& target, const std::string& name,
                                         const Listing& content, bool copy_dest, DryRun dry_run) {
  // Writing into a snapshot that is already there would mix two runs into one folder and make
  // it its own --copy-dest; refuse before the marker so nothing on the target changes.
  const bool taken =
      std::ranges::find(content.snapshots, name) != content.snapshots.end() ||
      std::ranges::any_of(content.stale, [&](const Stale& stale) { return stale.name == name; });
  if (taken) {
    return Error::make("snapshot {} already exists on the target — the clock went back or two "
                       "runs started within one second; nothing was written",
                       name);
  }

  // Takes the largest name because the listing may come in any order; fixed-width times compare as
  // text. Names such as "zzz" are skipped, and interrupted snapshots are in `stale`, not in this
  // list.
  std::optional<std::string> previous;
  for (const auto& folder : content.snapshots) {
    if (snapshot::is_timestamp(folder) && (!previous || folder > *previous)) {
      previous = folder;
    }
  }
  if (previous && !copy_dest) {
    previous.reset();
  }

  std::vector<Invocation> calls;
  if (dry_run == DryRun::no) {
    // Goes before the first copy, so a run that breaks off at any later point is recognizable as
    // interrupted.
    calls.push_back({"rclone", marker_create_args(target, name)});
  }
  for (auto& call : backup_cmds(target, name, previous, dry_run)) {
    calls.push_back(std::move(call));
  }
  if (dry_run == DryRun::no) {
    // Goes last: removing the marker is what declares the snapshot complete.
    calls.push_back({"rclone", marker_delete_args(target, name)});
  }
  return calls;
}

std::vector<std::string> list_args(const Target& target) { return {"lsf", root(target)}; }

// lsf ends folder names with a slash, which tells them from markers. Other files, and markers
// whose stem is not a snapshot time, are dropped. A marker may come before or after its folder, so
// matching waits until both lists are full.
Listing parse_listing(std::string_view text) {
  std::vector<std::string> folders;
  std::vector<std::string> markers;
  for (const auto raw : text::lines(text)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) {
      continue;
    }
    if (line.back() == '/') {
      folders.emplace_back(line.substr(0, line.size() - 1));
    } else if (line.ends_with(marker_suffix)) {
      const std::string_view marked = line.substr(0, line.size() - marker_suffix.size());
      if (snapshot::is_timestamp(marked)) {
        markers.emplace_back(marked);
      }
    }
  }
  // One pass over the folders against a hash set of the (few) marked names: a root with many
  // snapshots and many leftover markers would otherwise cost folders times markers comparisons.
  Listing result;
  // The views point into `markers`, which must not change until the function returns.
  const std::unordered_set<std::string_view> marked(markers.begin(), markers.end());
  std::unordered_set<std::string_view> marked_with_folder;
  result.snapshots.reserve(folders.size());
  for (auto& folder : folders) {
    if (const auto it = marked.find(folder); it != marked.end()) {
      marked_with_folder.insert(*it);
    } else {
      result.snapshots.push_back(std::move(folder));
    }
  }
  result.stale.reserve(markers.size());
  // Keeps the markers' order and their duplicates; the flag tells whether there is also a folder
  // to purge.
  for (const auto& name : markers) {
    result.stale.push_back({name, marked_with_folder.contains(name)});
  }
  return result;
}

namespace {

// "2026/12/21 04:13:55 " at the start of a line.
bool has_stamp(std::string_view line) {
  // A "d" stands for one digit and other characters for themselves. The shape is 20 characters
  // long, the same 20 that last_error cuts off.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string last_error(std::string_view stderr_text) {
  const std::string decoded = text::lossy_utf8(stderr_text);
  const auto lines = text::lines(decoded);
  // Goes from the end, because the last line with any content is the one wanted. At most one time
  // stamp and one level word are cut off each line.
  for (const std::string_view raw : std::views::reverse(lines)) {
    std::string_view line = text::trim(raw);
    if (has_stamp(line)) {
      line.remove_prefix(20);
    }
    for (const std::string_view level : {"CRITICAL: ", "ERROR : ", "NOTICE: ", "INFO  : "}) {
      if (line.starts_with(level)) {
        line.remove_prefix(level.size());
        break;
      }
    }
    line = text::trim(line);
    // The remark about an absent config file gives no reason for a failure, so the search moves on
    // to an earlier line.
    if (line.empty() ||
        (line.starts_with("Config file ") && line.ends_with("not found - using defaults"))) {
      continue;
    }
    constexpr std::string_view lead = "Failed to create file system for \"";
    if (line.starts_with(lead)) {
      // Cuts through the quote, colon and space after the remote name, three characters, leaving
      // only the reason. Without that ending the line is kept whole.
      if (const auto end = line.find("\": ", lead.size()); end != std::string_view::npos) {
        line.remove_prefix(end + 3);
      }
    }
    return std::string(line);
  }
  return {};
}

// Removes the folder and all it holds, but not the marker beside it; that takes
// marker_delete_args.
std::vector<std::string> prune_args(const Target& target, std::string_view name) {
  return {"purge", snapshot_path(target, name)};
}

std::vector<std::string> version_args() { return {"version"}; }

// No answer or no hashes on the storage means the content has to be fetched to be compared.
CheckMode check_mode(const Target& target, const std::optional<Features>& storage) {
  if (!storage || storage->hashes.empty()) {
    return CheckMode::download;
  }
  return is_encrypted(target) ? CheckMode::crypt : CheckMode::hash;
}

std::vector<std::string> check_args(const Target& target, const std::filesystem::path& local,
                                    std::string_view remote, CheckMode mode) {
  // With --one-way, files that exist only in the snapshot are not counted as differences.
  std::vector<std::string> args{mode == CheckMode::crypt ? "cryptcheck" : "check",
                                local_text(local), std::string(remote), "--one-way"};
  // The backup left these files out, so they are not missing from the snapshot.
  for (const auto& pattern : target.exclude) {
    args.push_back("--exclude=" + pattern);
  }
  if (mode == CheckMode::download) {
    args.emplace_back("--download");
  }
  return args;
}

namespace {

// The number that stands as the last word in front of `needle` on the first line of `stderr_text`
// that has both.
std::optional<std::uint64_t> count_before(std::string_view stderr_text, std::string_view needle) {
  const std::string decoded = text::lossy_utf8(stderr_text);
  for (const auto line : text::lines(decoded)) {
    // Looks at the first occurrence in each line only; when no number precedes it, the search goes
    // on with the next line.
    const auto at = line.find(needle);
    if (at == std::string_view::npos) {
      continue;
    }
    if (auto count = trailing_number(line.substr(0, at))) {
      return count;
    }
  }
  return std::nullopt;
}

} // namespace

// False both for a count of 0 and when no number is found.
bool hashes_unchecked(std::string_view stderr_text) {
  const auto count = count_before(stderr_text, "hashes could not be checked");
  return count && *count > 0;
}

std::optional<std::uint64_t> parse_difference_count(std::string_view stderr_text) {
  return count_before(stderr_text, "differences found");
}

// The count goes before the exit code, because rclone also exits non-zero when it merely finds
// differences. Only a failing exit without a count is an error.
Result<std::uint64_t> read_check(const process::Exit& exit) {
  if (auto count = parse_difference_count(exit.err)) {
    return *count;
  }
  if (exit.code == 0) {
    return std::uint64_t{0};
  }
  return Error::make("rclone check failed: {}", text::trim(text::lossy_utf8(exit.err)));
}

} // namespace skarvel::rclone
