#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"

namespace skarvel::rsync {

using skarvel::DryRun;

// The rsync arguments (without "rsync") of a backup into `remote_dir` on the target: archive
// options, --stats (or --dry-run --verbose), excludes, bandwidth limit, link-dest, the ssh
// transport, "--", the sources with "~" expanded and "user@host:remote_dir".
std::vector<std::string> build_args(const Target& target, std::string_view remote_dir,
                                    std::optional<std::string_view> link_dest, DryRun dry_run);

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

// "--bwlimit={limit}" when the target sets a bandwidth limit.
void append_bwlimit(const Target& target, std::vector<std::string>& args);

// "-e", the ssh transport of the target, "--": the end of every rsync line to an SSH target
// before its paths.
void append_transport(const Target& target, std::vector<std::string>& args);

// The rsync arguments (without "rsync") of a checksum dry run that compares the sources with
// the snapshot `name`, itemizing each difference.
std::vector<std::string> verify_args(const Target& target, std::string_view name);

// Reads a verification run: the paths of the itemized lines that start with '<' or '>', in
// output order (whatever the exit code); with none, a non-zero `code` fails with
// "rsync verify failed: {stderr trimmed}" and code 0 gives the empty list (a match). When rsync
// reports "created directory {path}", the snapshot does not exist and the reading fails with
// "rsync verify failed: {path} does not exist on the target".
Result<std::vector<std::string>> read_verify(std::string_view out, std::string_view err, int code);

} // namespace skarvel::rsync
