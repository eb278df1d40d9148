#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/transfer.hpp"

namespace skarvel::rsync {

using skarvel::DryRun;

// How rsync reaches the snapshots: over ssh, as "user@host:{dir}" behind the ssh transport, or
// as a directory of this machine, with no transport and no login.
enum class Via { ssh, local };

// The rsync arguments (without "rsync") of a backup into `remote_dir` on the target: archive
// options, "--delete", the general ones, those of `append_fidelity`, (--dry-run --verbose for a
// dry run) --stats, excludes, bandwidth limit, link-dest, the ssh transport, "--", the sources
// with "~" expanded and "user@host:remote_dir" (for `Via::local` no transport, and `remote_dir`
// as it is).
std::vector<std::string> build_args(const Target& target, std::string_view remote_dir,
                                    std::optional<std::string_view> link_dest, DryRun dry_run,
                                    Via via = Via::ssh);

// The configured sources (as written) that cannot be examined here after "~" expansion
// (missing, unsearchable, or a dangling symbolic link), in configuration order.
std::vector<std::string> missing_sources(const Target& target);

// The message of a backup's rsync exit 23: the snapshot was not finalized.
inline constexpr std::string_view partial_backup =
    "rsync partial transfer (exit 23) — some source files could not be read or transferred "
    "(permissions? I/O errors?); the snapshot was NOT finalized and `latest` still points at the "
    "previous complete one. See the rsync errors above for which files.";

// The warning of a backup's rsync exit 24, which still makes a snapshot.
inline constexpr std::string_view vanished_backup =
    "some source files vanished during the run (rsync exit 24) — normal on a live system; "
    "snapshot still created";

// The start error of rsync, with the install hint.
Error start_error(const Error& error);

// Why rsync or ssh failed, in the words of whoever said it (`reason_in` of the tool's last
// stderr lines).
std::string reason(const process::Exit& exit);

// Why rsync or ssh failed, read from the last lines of rsync's stderr (oldest first): the last
// error of the side that writes the destination ("rsync: [receiver] write failed on …: No space
// left on device (28)", a "[generator]" or "[Receiver]" line), since what the sender says after
// it ("rsync: [sender] write error: Broken pipe (32)") is only its consequence. Without one, the
// last line that is not a closing line (rsync's "rsync error: …", "rsync warning: …" and
// "connection unexpectedly closed", ssh's "Disconnected from …") nor a broken pipe, so that the
// ssh under rsync ("ssh: connect to host nas port 22: Connection refused") or the far side is
// heard; then a broken pipe (a killed ssh says nothing else); the last line when there is
// nothing else; "" for no lines.
std::string reason_in(const std::vector<std::string>& lines);

// Reads the run of `verify_args` (its start error: "could not run rsync"), reports a
// `Difference` for each difference and returns how many there were; `read_verify`'s failures.
Result<std::uint64_t> read_comparison(const Result<process::Exit>& exit, events::Sink& sink);

// The source files and folders that rsync's stderr lines (oldest first) say it could not read,
// in their order: "rsync: [sender] send_files failed to open \"{path}\": Permission denied
// (13)", and the same for "opendir \"{path}\" failed" and "link_stat \"{path}\" failed".
// Nothing when there is none, or when any other line tells of a fault; the closing "rsync
// error: …" and "rsync warning: …" lines, vanished files, the deletion an unreadable folder
// makes rsync skip and a first snapshot's missing `--link-dest` are not faults of their own.
std::optional<std::vector<std::string>> only_unreadable(const std::vector<std::string>& lines);

// How many of its last stderr lines a backup's rsync keeps: `only_unreadable` reads them all,
// and trusts none once the oldest may be gone.
inline constexpr std::size_t backup_err_lines = 1000;

// What the exit of a backup's rsync means: 0 a transfer to finalize; 24 the same, after the
// `vanished_backup` warning on `sink`; 23 the `partial_backup` failure; any other exit or a
// signal rsync's failure ("rsync failed (exit 12)"). Where the tools are not on our terminal,
// a partial transfer's message does not send the user to rsync's lines above: the first of
// them that names a file ("rsync: [sender] …"), else rsync's `reason`, is its cause instead.
// With `keep_unreadable`, an exit 23 or 24 whose only faults are sources it could not read
// (`only_unreadable`) is a transfer to finalize too; the result names those sources (empty
// for every other transfer to finalize).
Result<std::vector<std::string>> read_backup_exit(const process::Exit& exit, events::Sink& sink,
                                                  bool keep_unreadable = false);

// `text` with rsync's "\#ooo" escapes (its spelling of a byte it would not print, a newline
// in a name say) turned back into the bytes.
std::string unescape(std::string_view text);

// Reports what a dry run of rsync printed on its standard output (captured), one `ToolOutput`
// per line, each as `text::escape_name` shows it once rsync's own escapes are decoded: every
// name in the one spelling the commands use, and none can pass for a line of its own. Nothing
// where only warnings and errors are wanted.
void relay_listing(std::string_view out, events::Sink& sink);

// What the exit of a restore's rsync means: 0 done; 24 done, after a warning on `sink` that
// files vanished from the snapshot; 23 the failure that the restore is incomplete (with rsync's
// reason where the tools are not on our terminal, as for a backup); any other exit or a
// signal rsync's failure.
Result<void> read_restore_exit(const process::Exit& exit, events::Sink& sink);

// Where the files of `source` (as configured) land in a snapshot that rsync writes: "" for a
// source copied as its contents (see `snapshot::contents_at_top`), else its folder
// (`snapshot::source_folder`, "" when it has none).
std::string landing(std::string_view source);

// What keeps the files as they are beyond the archive options, for a backup and a restore:
// "-H" when the target keeps hard links (rsync then holds a table of every file of several
// names in memory), and "--sparse", so that a run of zeros becomes a hole again rather than
// written blocks (also with "--inplace", which rsync allows with it from 3.1.3 on).
void append_fidelity(const Target& target, std::vector<std::string>& args);

// "--bwlimit={limit}" when the target sets a bandwidth limit.
void append_bwlimit(const Target& target, std::vector<std::string>& args);

// "-e", the ssh transport of the target, "--": the end of every rsync line to an SSH target
// before its paths; "--" alone for `Via::local`.
void append_transport(const Target& target, std::vector<std::string>& args, Via via = Via::ssh);

// `dir` on the target as rsync names it: "user@host:{dir}", or `dir` itself for `Via::local`
// (which must then be absolute, or rsync could read a ':' in it as a host).
std::string location(const Target& target, std::string_view dir, Via via);

// The rsync arguments (without "rsync") of a checksum dry run that compares the sources with
// the snapshot `name`, itemizing each difference.
std::vector<std::string> verify_args(const Target& target, std::string_view name,
                                     Via via = Via::ssh);

// Reads a verification run: the paths of the itemized lines that start with '<' or '>', in
// output order (whatever the exit code); with none, a non-zero `code` fails with
// "rsync verify failed: {stderr trimmed}" and code 0 gives the empty list (a match). When rsync
// reports "created directory {path}", the snapshot does not exist and the reading fails with
// "rsync verify failed: {path} does not exist on the target".
Result<std::vector<std::string>> read_verify(std::string_view out, std::string_view err, int code);

// `args` of `build_args` with one more "--link-dest={dir}" after the last one there (before
// the transport when there is none), so rsync also hard-links what `dir` holds unchanged.
// rsync takes at most 20 of them; the caller adds few.
std::vector<std::string> with_link_dest(std::vector<std::string> args, std::string_view dir);

// The rsync arguments of a backup into snapshot `name` of `target` (`dest` as rsync reads it):
// into its work directory, or into the snapshot folder itself on a dry run (which writes
// nothing); unchanged files are linked to `latest` and, when `resumed` names the work an
// interrupted run left, to that work as well.
std::vector<std::string> backup_args(const Target& target, std::string_view name,
                                     const std::optional<std::string>& resumed, DryRun dry_run,
                                     Via via);

// Reports rsync's start (`ToolStarted`), then runs rsync with `env` (with its progress meter
// when `progress` is shown and the run is no `listing`), keeping enough of its output to read
// its report. A `listing` (the dry run of a restore) has its standard output captured and
// shown through `relay_listing`. An error only when rsync could not be started.
Result<process::Exit> run_shown(const process::Runner& runner, events::Sink& sink,
                                const std::vector<std::string>& plain, transfer::Progress progress,
                                DryRun listing,
                                std::vector<std::pair<std::string, std::string>> env = {});

// What a backup's rsync reported it sent, from the last lines of its standard output: nothing
// when the report could not be read.
std::optional<transfer::Figures> sent(const process::Exit& exit);

} // namespace skarvel::rsync
