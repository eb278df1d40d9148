#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"

// Whether the stored snapshots of an rclone or ftp target are its own to touch with the
// encryption it has now. Two small files tell:
//
// - the check file, under the crypt root ("kcrypt:{name}/skarvel-key-check"): rclone stores it
//   under a name encrypted with the passphrase and salt, so a listing of the root shows it only
//   through the key that wrote it;
// - the note, in the target's unencrypted folder (`rclone::base`, where the snapshots of the
//   same target without encryption live): it says that this target's snapshots are encrypted,
//   and binds the target's name to that fact without the key.
//
// The first backup of an encrypted target writes both (the check file first). Neither is ever
// listed as a snapshot (they are files, not folders) nor taken for a marker, so listings,
// cleanup and pruning pass over them.
namespace skarvel::key_check {

inline constexpr std::string_view check_file = "skarvel-key-check";
inline constexpr std::string_view check_content =
    "skarvel: this file tells whether an encryption passphrase opens the snapshots beside it\n";
inline constexpr std::string_view note_file = "skarvel-encrypted";
inline constexpr std::string_view note_content =
    "skarvel: the snapshots of this target are encrypted and stored beside this folder under "
    "encrypted names; this folder holds none\n";

// What the listing of an encrypted target's root says about its key.
enum class State {
  opens,     // the check file is listed: the key opens the snapshots
  unwritten, // the root is there under this key (it opens the names) without a check file
  unknown,   // nothing is there under this key: the unencrypted folder decides
};

// The state from the root's listing: `found` when rclone listed the root (it exists), its
// output in `listing`.
State from_root(bool found, std::string_view listing);

// For an encrypted target whose root is not there under its key, from the listing of its
// unencrypted folder ("" when that is not there either). Errors: the note is there (another
// passphrase or salt wrote the snapshots): "the encryption passphrase (or salt) of target
// '{name}' does not open the snapshots already stored at {destination} — nothing was changed";
// snapshots are there: "target '{name}' has an encryption passphrase now, but the snapshots
// already stored at {destination} are not encrypted — nothing was changed". Success for a new
// target.
Result<void> judge_unopened(const Target& target, std::string_view plain_listing);

// For a target without encryption, from its root's listing: the error "target '{name}' has no
// encryption passphrase, but the snapshots already stored at {destination} are encrypted —
// nothing was changed" when the note is there.
Result<void> judge_plain(const Target& target, std::string_view listing);

// Where the messages say the snapshots are: the folder that holds the target's root
// ("{host}:{dest}", a local dest, or "{user}@{host}:{dest}" for ftp).
std::string destination(const Target& target);

// "lsf" and the unencrypted folder of the target.
std::vector<std::string> plain_list_args(const Target& target);

// One rclone call that writes a file from its stdin.
struct Write {
  std::vector<std::string> args;
  std::string_view input;

  bool operator==(const Write&) const = default;
};

// The calls that write the check file, then the note ("rcat" and the path).
std::vector<Write> write_cmds(const Target& target);

} // namespace skarvel::key_check
