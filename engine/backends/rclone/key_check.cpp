/*
 * Decides, from text that rclone already printed, whether a target's encryption setting fits what
 * is stored at its destination, and builds the arguments for the listings and writes involved.
 * Nothing here runs rclone: a caller lists a folder and hands the output to a judge, whose error
 * is the refusal. The root's listing comes first, and the destination and unencrypted folders
 * matter when it settles nothing. The functions share no state beyond the file names and contents
 * in the header.
 */
#include "engine/backends/rclone/key_check.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::key_check {
namespace {

// Compares whole lines, so the entry's ending picks the kind: `lsf` puts '/' after a folder, and
// "cloud/" matches a folder where "cloud" matches a file.
bool lists(std::string_view listing, std::string_view entry) {
  const auto all = text::lines(listing);
  return std::ranges::any_of(all, [&](std::string_view line) { return text::trim(line) == entry; });
}

// `parse_listing` already moves a folder with an ".incomplete" marker out of `snapshots`, so an
// interrupted run does not count; the timestamp test then drops folders such as "photos".
bool holds_snapshot(std::string_view listing) {
  const auto content = rclone::parse_listing(listing);
  return std::ranges::any_of(content.snapshots, snapshot::is_timestamp);
}

// A slash-free rclone path joined to a remote that may end in ':' or '/'.
std::string inside(std::string remote, std::string_view name) {
  // "dav:backups" needs the slash, "dav:" does not. An empty remote gets none either, since
  // "/name" would turn a relative path into an absolute one.
  if (!remote.empty() && remote.back() != ':' && remote.back() != '/') {
    remote += '/';
  }
  return remote + std::string(name);
}

std::string switched_on_text(const Target& target) {
  return fmt::format("target '{}' has an encryption passphrase now, but the snapshots already "
                     "stored at {} are not encrypted — nothing was changed",
                     target.name, destination(target));
}

std::string switched_off_text(const Target& target) {
  return fmt::format("target '{}' has no encryption passphrase, but the snapshots already "
                     "stored at {} are encrypted — nothing was changed",
                     target.name, destination(target));
}

} // namespace

std::string note_file(const Target& target) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : target.name) {
    // Plain char may be signed; without the cast a byte from 0x80 up would be sign-extended into
    // the high bits and give another stored name.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{}{:016x}", note_prefix, hash);
}

State from_root(bool found, std::string_view listing) {
  if (!found) {
    return State::unknown;
  }
  return lists(listing, check_file) ? State::opens : State::unwritten;
}

bool has_note(const Target& target, std::string_view dest_listing) {
  return lists(dest_listing, note_file(target));
}

Result<bool> judge_unopened(const Target& target, std::string_view dest_listing) {
  if (has_note(target, dest_listing)) {
    return Error::make("the encryption passphrase (or salt) of target '{}' does not open the "
                       "snapshots already stored at {} — nothing was changed",
                       target.name, destination(target));
  }
  // Encrypted folder names do not match here, so true means a folder under the plain name, which
  // may hold unencrypted snapshots.
  return lists(dest_listing, target.name + "/");
}

Result<void> judge_switched_on(const Target& target, std::string_view plain_listing) {
  if (holds_snapshot(plain_listing)) {
    return Error(switched_on_text(target));
  }
  return {};
}

bool plain_needs_look(bool found, std::string_view root_listing) {
  return !found || !holds_snapshot(root_listing);
}

Result<void> judge_plain(const Target& target, std::string_view dest_listing) {
  if (has_note(target, dest_listing)) {
    return Error(switched_off_text(target));
  }
  return {};
}

std::string verify_line(const Target& target, Refusal refusal) {
  switch (refusal) {
  case Refusal::unopened:
    return fmt::format("the encryption passphrase (or salt) does not open the snapshots stored "
                       "at {}",
                       destination(target));
  case Refusal::switched_on:
    return switched_on_text(target);
  case Refusal::switched_off:
    return switched_off_text(target);
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::string destination(const Target& target) {
  // The ftp remote reads like ":ftp:pub/backups", with host and user passed through the
  // environment, so the message takes them from the target.
  if (target.backend == Backend::ftp) {
    return fmt::format("{}@{}:{}", text::trim(target.user), text::trim(target.host), target.dest);
  }
  return rclone::dest_remote(target);
}

std::vector<std::string> dest_list_args(const Target& target) {
  return {"lsf", rclone::dest_remote(target)};
}

std::vector<std::string> plain_list_args(const Target& target) {
  return {"lsf", rclone::base(target)};
}

Write note_write(const Target& target) {
  // Goes to the unencrypted remote, so the note's name can be read without the key.
  return {{"rcat", inside(rclone::dest_remote(target), note_file(target))}, note_content};
}

Write check_write(const Target& target) {
  // Expects an encrypted target: without a passphrase `root` is the plain folder and the name
  // would be stored in the clear.
  return {{"rcat", fmt::format("{}/{}", rclone::root(target), check_file)}, check_content};
}

} // namespace skarvel::key_check
