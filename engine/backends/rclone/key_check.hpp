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
// - the note, in the destination folder beside the targets' folders
//   ("{dest}/skarvel-encrypted-{hash of the name}"): it says, without the key, that the target
//   of that name keeps encrypted snapshots there. The name is bound by a hash so that the
//   destination still shows no target name in the clear; targets that share the folder each
//   have their own.
//
// The first backup of an encrypted target writes both, the note first: a run stopped between the
// two leaves the note, which keeps any other key out, rather than a check file that only the
// right key sees. A backup whose key opens the check file writes the note again when it is
// gone (a run of an older version stopped between the two, or a note deleted). Neither is ever
// listed as a snapshot (they are files, and the note is outside every target's root) nor taken
// for a marker, so listings, cleanup and pruning pass over them.
namespace skarvel::key_check {

inline constexpr std::string_view check_file = "skarvel-key-check";
inline constexpr std::string_view check_content =
    "skarvel: this file tells whether an encryption passphrase opens the snapshots beside it\n";
inline constexpr std::string_view note_prefix = "skarvel-encrypted-";
inline constexpr std::string_view note_content =
    "skarvel: a target keeps encrypted snapshots in this folder; its name is hashed in this "
    "file's name\n";

// "skarvel-encrypted-" and the 64-bit FNV-1a hash of the target's name in 16 hex digits: a
// stored name, so the hash never changes.
std::string note_file(const Target& target);

// What the listing of an encrypted target's root says about its key.
enum class State {
  opens,     // the check file is listed: the key opens the snapshots
  unwritten, // the root is there under this key (it opens the names) without a check file
  unknown,   // nothing is there under this key: the destination folder decides
};

// The state from the root's listing: `found` when rclone listed the root (it exists), its
// output in `listing`.
State from_root(bool found, std::string_view listing);

// For an encrypted target whose root is not there under its key, from the listing of the
// destination folder (`dest_list_args`, "" when it is not there). The error "the encryption
// passphrase (or salt) of target '{name}' does not open the snapshots already stored at
// {destination} — nothing was changed" when the target's note is there (another passphrase or
// salt wrote them). Else true when a folder of the target's name is there, whose listing
// `judge_switched_on` then reads; false for a new target.
Result<bool> judge_unopened(const Target& target, std::string_view dest_listing);

// For an encrypted target, from the listing of its unencrypted folder (`plain_list_args`): the
// error "target '{name}' has an encryption passphrase now, but the snapshots already stored at
// {destination} are not encrypted — nothing was changed" when it holds snapshots.
Result<void> judge_switched_on(const Target& target, std::string_view plain_listing);

// For a target without encryption: true when its root's listing holds no snapshot, so that the
// destination folder must be looked at (`judge_plain`).
bool plain_needs_look(bool found, std::string_view root_listing);

// For a target without encryption, from the listing of the destination folder: the error
// "target '{name}' has no encryption passphrase, but the snapshots already stored at
// {destination} are encrypted — nothing was changed" when the target's note is there.
Result<void> judge_plain(const Target& target, std::string_view dest_listing);

// Why the snapshots at the destination are not the target's to touch with its encryption:
// another passphrase or salt wrote them (`judge_unopened`), encryption was switched on over
// unencrypted ones (`judge_switched_on`) or off over encrypted ones (`judge_plain`).
enum class Refusal { unopened, switched_on, switched_off };

// The check line of `verify` for `refusal`: "the encryption passphrase (or salt) does not open
// the snapshots stored at {destination}" for `unopened`; the error of the judge for the others.
std::string verify_line(const Target& target, Refusal refusal);

// Where the messages say the snapshots are: the folder that holds the target's root
// ("{host}:{dest}", a local dest, or "{user}@{host}:{dest}" for ftp).
std::string destination(const Target& target);

// "lsf" and the destination folder (`rclone::dest_remote`).
std::vector<std::string> dest_list_args(const Target& target);
// "lsf" and the unencrypted folder of the target (`rclone::base`).
std::vector<std::string> plain_list_args(const Target& target);

// One rclone call that writes a file from its stdin.
struct Write {
  std::vector<std::string> args;
  std::string_view input;

  bool operator==(const Write&) const = default;
};

// Whether the listing of the destination folder (`dest_list_args`) holds the target's note.
bool has_note(const Target& target, std::string_view dest_listing);

// The call that writes the note into the destination folder ("rcat" and the path).
Write note_write(const Target& target);
// The call that writes the check file under the crypt root ("rcat" and the path).
Write check_write(const Target& target);

} // namespace skarvel::key_check
