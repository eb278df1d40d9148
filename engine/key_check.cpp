/*
 * Judges from rclone listings whether a target's stored snapshots fit its present encryption
 * setting. For an encrypted target, from_root reads the root's listing first, and its unknown
 * state leaves the verdict to judge_unopened and the unencrypted folder's listing. A target
 * without encryption goes through judge_plain instead.
 */
#include "engine/key_check.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/rclone.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::key_check {
namespace {

// Whole trimmed lines are compared, so "skarvel-encrypted-old" or a folder listed as
// "skarvel-encrypted/" does not pass for the note.
bool lists_file(std::string_view listing, std::string_view name) {
  const auto all = text::lines(listing);
  return std::ranges::any_of(all, [&](std::string_view line) { return text::trim(line) == name; });
}

} // namespace

State from_root(bool found, std::string_view listing) {
  // An existing but empty root gives unwritten, so only the flag can tell a missing root from it.
  if (!found) {
    return State::unknown;
  }
  return lists_file(listing, check_file) ? State::opens : State::unwritten;
}

Result<void> judge_unopened(const Target& target, std::string_view plain_listing) {
  // The note is tested before the snapshots, so when both are present the passphrase error wins.
  if (lists_file(plain_listing, note_file)) {
    return Error::make("the encryption passphrase (or salt) of target '{}' does not open the "
                       "snapshots already stored at {} — nothing was changed",
                       target.name, destination(target));
  }
  const auto content = rclone::parse_listing(plain_listing);
  if (std::ranges::any_of(content.snapshots, snapshot::is_timestamp)) {
    return Error::make("target '{}' has an encryption passphrase now, but the snapshots already "
                       "stored at {} are not encrypted — nothing was changed",
                       target.name, destination(target));
  }
  return {};
}

Result<void> judge_plain(const Target& target, std::string_view listing) {
  if (lists_file(listing, note_file)) {
    return Error::make("target '{}' has no encryption passphrase, but the snapshots already "
                       "stored at {} are encrypted — nothing was changed",
                       target.name, destination(target));
  }
  return {};
}

std::string destination(const Target& target) {
  if (target.backend == Backend::ftp) {
    return fmt::format("{}@{}:{}", text::trim(target.user), text::trim(target.host), target.dest);
  }
  return rclone::dest_remote(target);
}

std::vector<std::string> plain_list_args(const Target& target) {
  return {"lsf", rclone::base(target)};
}

std::vector<Write> write_cmds(const Target& target) {
  // Write::input is only a view; it stays valid because both contents are constants with static
  // lifetime.
  return {{{"rcat", fmt::format("{}/{}", rclone::root(target), check_file)}, check_content},
          {{"rcat", fmt::format("{}/{}", rclone::base(target), note_file)}, note_content}};
}

} // namespace skarvel::key_check
