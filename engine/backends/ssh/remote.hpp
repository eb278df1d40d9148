#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"

// The remote shell lines that keep the snapshots of an SSH target in its snapshot root
// (`snapshot::snapshot_root`), and the readers of what they print. Every path in them is quoted
// with `snapshot::shell_quote`.
namespace skarvel::ssh {

// The exit status of the finalize command when a snapshot of the same name already exists on
// the target (EEXIST); it then changes nothing there.
inline constexpr int exists_status = 17;

// The exit status of the finalize command when the work directory became the snapshot but
// `latest` could not be pointed at it: the snapshot is complete and listed.
inline constexpr int latest_status = 18;

// Whether a finalize first gives the owner back the rights to read the work (`readable_cmd`):
// for a snapshot that lacks sources which could not be read, whose copies may be unreadable.
enum class Mend { no, yes };

// The remote line that turns the work directory of `name` into the snapshot, points `latest`
// at it and removes every leftover work directory. When an entry named `name` already exists
// in the root it changes nothing and exits with `exists_status`; when only `latest` could not
// be replaced, with `latest_status`.
std::string finalize_cmd(const Target& target, std::string_view name, Mend mend = Mend::no);

// `finalize_cmd`, and after a finalize that succeeded one entry of the snapshot root per line
// (as `root_list_cmd` prints them), closed by the line `listing_end` when the listing is whole. The
// exit status is the finalize's: a listing that failed leaves the end line out and nothing else.
std::string finalize_listing_cmd(const Target& target, std::string_view name, Mend mend = Mend::no);

// A remote line that gives the login's account back the rights to read what the folder `word`
// (a shell word) holds, where rsync made its copies of sources it could not read (a folder with
// its mode 000): folders get u+rwx, files u+r, so that a transfer that goes on from them can
// read them. Nothing for root, which reads everything; what cannot be changed is passed over
// (rsync then says so), and its status is 0.
std::string readable_cmd(std::string_view word);

// The line that closes a whole listing of `finalize_listing_cmd`; never a snapshot name.
inline constexpr std::string_view listing_end = ".skarvel-listing-end";

// The snapshot names (newest first) that `finalize_listing_cmd` printed, or nothing when its
// listing is not whole (no `listing_end` as its last line).
std::optional<std::vector<std::string>> read_finalize_listing(std::string_view out);

// "rm -rf -- '{root}'/.incomplete-*": removes work directories of interrupted runs.
std::string cleanup_incomplete_cmd(const Target& target);

// `cleanup_incomplete_cmd`, and after a removal that succeeded what `finalize_listing_cmd`
// prints after its finalize, then what `latest_cmd` prints and the line `latest_end` when that
// worked. The exit status is the removal's: a listing that failed leaves the end lines out.
std::string cleanup_listing_cmd(const Target& target);

// The line that closes the answer of `latest_cmd` in `cleanup_listing_cmd`; never a link's.
inline constexpr std::string_view latest_end = ".skarvel-latest-end";

// What `cleanup_listing_cmd` printed: the snapshot names (newest first) when the listing is
// whole, and then, when the link was read too, the snapshot `latest` names (nothing inside when
// there is no such link).
struct CleanupListing {
  std::optional<std::vector<std::string>> names;
  std::optional<std::optional<std::string>> latest;
};
CleanupListing read_cleanup_listing(std::string_view out);

// "ls -1p -- '{root}' 2>/dev/null" (nothing when the root does not exist): one entry of the
// snapshot root per line, a folder with "/" after its name.
std::string root_list_cmd(const Target& target);

// The snapshot names (newest first) of a `root_list_cmd` listing: its folders named like snapshots.
std::vector<std::string> read_listing(std::string_view out);

// The longest remote deletion line `prune_cmds` makes by default: well below the kernel's
// 128 KiB limit on one argument, which both our ssh and the remote shell must pass.
inline constexpr std::size_t max_command_bytes = std::size_t{64} * 1024;

// The remote lines that delete the named snapshots, in the order given (a name given again is
// left out), split into as few lines as keep each within `max_bytes` (a single longer name
// gets a line of its own); no line for no names. Each line moves all of its snapshots with one
// `mv` into the fresh work folder "{root}/{snapshot::deleting_prefix}{stamp}" (what an earlier
// deletion left there is removed first), then removes that folder ("rm -rf"), so a line cut short
// leaves nothing listed half-deleted. A snapshot that is gone already, or a root that does not
// exist, is skipped; the first failing step ends the line with its status. The shell text of
// `steps` runs in the root on the snapshots that are left ("$@") just before they are moved,
// and on the filled folder "$d" just before it is removed.
struct DeletionSteps {
  std::string_view before_move;
  std::string_view before_removal;
};
std::vector<std::string> prune_cmds(const Target& target, const std::vector<std::string>& names,
                                    std::string_view stamp,
                                    std::size_t max_bytes = max_command_bytes,
                                    DeletionSteps steps = {});

// A remote line printing one of "writable", "readonly", "parent-writable" or "no-access" for
// the configured `dest` (unchanged, trailing slashes kept).
std::string dest_check_cmd(const Target& target);

// "[ ! -L '{root}/latest' ] || readlink -- '{root}/latest'": where `latest` points, or nothing
// when there is no such link.
std::string latest_cmd(const Target& target);

// The remote line run before a transfer into the work directory of `name`: in the snapshot
// root (nothing at all when there is none yet) it prints the work directory it keeps — the
// newest one named after a snapshot, other than that of `name`, or an empty line — makes what
// it holds readable (`readable_cmd`), and then removes every other work directory. Exits 1
// when a removal failed, after printing.
std::string resume_cmd(const Target& target, std::string_view name);

// The snapshot whose work directory `resume_cmd` kept, from its output: the first line,
// ".incomplete-" and a snapshot name; nothing for anything else.
std::optional<std::string> read_resumed(std::string_view out);

// The line that closes each step of a remote shell session, followed by a space and the
// step's exit status; never an entry of a listing.
inline constexpr std::string_view step_end = ".skarvel-step-end";

// The remote command of a session whose shell stays for more steps: runs `first` (its stdin
// empty), prints `step_end` and its status, and then, when `first` succeeded, reads the steps
// that follow from stdin (`session_step`) until that ends; when it failed, exits with its status.
std::string session_cmd(std::string_view first);

// One step sent to the shell of `session_cmd`: runs `line` in a subshell (so an `exit` in it
// ends the step, not the session), its stdin empty and its stderr with its stdout, then prints
// `step_end` and its status. Ends with a newline.
std::string session_step(std::string_view line);

// The status of a step from the line that closes it: nothing for any other line.
std::optional<int> read_step_end(std::string_view line);

} // namespace skarvel::ssh
