#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backends/rsync/cow.hpp"
#include "engine/config.hpp"

// The copy-on-write steps of an SSH target (see engine/backends/rsync/cow.hpp) as parts of the
// remote lines the SSH store runs anyway: the server's btrfs tool does each step, and what it
// found comes back on lines of their own (starting with `mark`), which the readers take out of
// the output before the rest is read as it always was. Every path is quoted with
// `snapshot::shell_quote`.
namespace skarvel::cow::over_ssh {

// The start of every line the btrfs parts print; never a snapshot name or a probe key.
inline constexpr std::string_view mark = ".skarvel-btrfs";

// The output of a remote line split into the lines the btrfs parts printed (without `mark` and
// the space after it) and everything else, as printed.
struct Split {
  std::vector<std::string> marked;
  std::string rest;
};
Split split(std::string_view out);

// What the btrfs parts of a remote line found, read from its marked lines.
struct Found {
  std::optional<std::string> fs; // the file system type of the folder tried (`stat -f`)
  std::string where;             // that folder, as the server names it
  std::string user;              // the login's name there
  bool latest_subvolume = false; // `latest` names a subvolume snapshot
  Allowed allowed;               // what the trial allowed (nothing tried when not on btrfs)
  // How the work subvolume was made ("created", "snapshot", "resumed", "kept"), or why it
  // could not be.
  std::optional<std::string> work;
  std::optional<std::string> work_error;
  std::optional<std::string> unsealed; // why the published snapshot could not be sealed
  // The work subvolume may hold a file of several names (a folder in it could not be read, or
  // a file there has more than one link): rsync must not write into it in place.
  bool several_names = false;
};
Found read(const std::vector<std::string>& marked);

// Whether `found` says how a snapshot is made: a subvolume `latest`, or a trial that allows
// every step.
bool usable(const Found& found);

// The remote line run before a transfer into the work directory of `name` of a target whose
// snapshots may be subvolumes: `resume_line` (the clearing of interrupted runs, which prints the
// work folder it keeps on its first line) runs as it would alone, and then, on btrfs, the
// destination is tried in a test folder named `leaf` (unless `latest` is a subvolume already)
// and, where every step works, the work subvolume is made: the kept one renamed to it, else a
// writable snapshot of the subvolume `latest` names (sealed first), else an empty one. Exits
// with the clearing's status.
std::string prepare_cmd(const Target& target, std::string_view name, std::string_view resume_line,
                        std::string_view leaf);

// `finalize_line` (the remote finalize), and after one that succeeded: for `Mode::btrfs` the
// seal of snapshot `name` (its failure on a marked line), else the file system type of the
// snapshot root on a marked line. The exit status is the finalize's.
std::string finalize_cmd(const Target& target, std::string_view name,
                         std::string_view finalize_line, Mode mode);

// The shell text a deletion line runs in the snapshot root on the snapshots it is to move into
// its hidden folder ("$@"): on btrfs, each subvolume made writable, as a read-only one cannot
// be moved into another folder (nor emptied there); its failure ends the line.
std::string before_move();

// The shell text a deletion line runs on its hidden folder "$d" before removing it: on btrfs,
// each subvolume in it deleted at once where the login may, so that the removal that follows
// finds at most writable ones to empty.
std::string before_removal();

// The part of the probe's remote line that tries btrfs in its test folder "$p" (left as it
// found it) and prints what it found on marked lines.
std::string probe_part();

// The remote line of `stats`: `btrfs filesystem du` of the named snapshots and the root when the
// root is on btrfs and one of them is a subvolume (its output headed by a marked line), else
// `find_line`.
std::string usage_cmd(const Target& target, const std::vector<std::string>& names,
                      std::string_view find_line);

} // namespace skarvel::cow::over_ssh
