#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/console.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/transfer.hpp"

namespace skarvel::rsync {

using skarvel::DryRun;

// How rsync reaches the snapshots: over ssh, as "user@host:{dir}" behind the ssh transport, or
// as a directory of this machine, with no transport and no login.
enum class Via { ssh, local };

// The rsync arguments (without "rsync") of a backup into `remote_dir` on the target: archive
// options, (--dry-run --verbose for a dry run) --stats, excludes, bandwidth limit, link-dest, the
// ssh transport, "--", the sources with "~" expanded and "user@host:remote_dir" (for `Via::local`
// no transport, and `remote_dir` as it is).
std::vector<std::string> build_args(const Target& target, std::string_view remote_dir,
                                    std::optional<std::string_view> link_dest, DryRun dry_run,
                                    Via via = Via::ssh);

// The arguments as one display line: an argument with a space is wrapped in single quotes
// (nothing escaped), the rest shown as they are, joined by spaces.
std::string render(const std::vector<std::string>& args);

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

// Why rsync or ssh failed, in the words of whoever said it: the last line on the tool's stderr,
// passing over the closing lines that only repeat the exit code or that the connection ended
// (rsync's "rsync error: …" and "connection unexpectedly closed", ssh's "Disconnected from …"),
// so that the ssh under rsync ("ssh: connect to host nas port 22: Connection refused") or the
// far side is heard. The last line when there is nothing else.
std::string reason(const process::Exit& exit);

// Reads the run of `verify_args` (its start error: "could not run rsync"), prints
// "    differs: {path}" for each difference and returns how many there were; `read_verify`'s
// failures.
Result<std::uint64_t> read_comparison(const Result<process::Exit>& exit, console::Console& console);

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
// `vanished_backup` warning on `console`; 23 the `partial_backup` failure; any other exit or a
// signal rsync's failure ("rsync failed (exit 12)"). Where `console` does not relay the tools,
// a partial transfer's message does not send the user to rsync's lines above: the first of
// them that names a file ("rsync: [sender] …"), else rsync's `reason`, is its cause instead.
// With `keep_unreadable`, an exit 23 or 24 whose only faults are sources it could not read
// (`only_unreadable`) is a transfer to finalize too; the result names those sources (empty
// for every other transfer to finalize).
Result<std::vector<std::string>> read_backup_exit(const process::Exit& exit,
                                                  console::Console& console,
                                                  bool keep_unreadable = false);

// `text` with rsync's "\#ooo" escapes (its spelling of a byte it would not print, a newline
// in a name say) turned back into the bytes.
std::string unescape(std::string_view text);

// Shows what a dry run of rsync printed on its standard output (captured), one console line
// per line, each as `text::escape_name` shows it once rsync's own escapes are decoded: every
// name in the one spelling the commands use, and none can pass for a line of its own. Nothing
// where `console` does not relay the tools.
void relay_listing(std::string_view out, console::Console& console);

// What the exit of a restore's rsync means: 0 done; 24 done, after a warning on `console` that
// files vanished from the snapshot; 23 the failure that the restore is incomplete (with rsync's
// reason where `console` does not relay the tools, as for a backup); any other exit or a
// signal rsync's failure.
Result<void> read_restore_exit(const process::Exit& exit, console::Console& console);

// Where the files of `source` (as configured) land in a snapshot that rsync writes: "" for a
// source copied as its contents (see `snapshot::contents_at_top`), else its folder
// (`snapshot::source_folder`, "" when it has none).
std::string landing(std::string_view source);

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

// Prints "$ rsync {args}", then runs rsync with `env` on our own terminal (with its progress
// meter when `progress` is shown and the run is no `listing`), keeping enough of its output to
// read its report. A `listing` (the dry run of a restore) has its standard output captured and
// shown through `relay_listing`. An error only when rsync could not be started.
Result<process::Exit> run_shown(const process::Runner& runner, console::Console& console,
                                const std::vector<std::string>& plain, transfer::Progress progress,
                                DryRun listing,
                                std::vector<std::pair<std::string, std::string>> env = {});

// What a backup's rsync reported it sent, from the last lines of its standard output: nothing
// when the report could not be read.
std::optional<transfer::Figures> sent(const process::Exit& exit);

} // namespace skarvel::rsync
