#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"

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

// Prints "$ rsync {rendered args}", then runs rsync on our own terminal with the target's askpass
// environment. The exit as it came; errors: the askpass secret could not be resolved, or "could
// not start rsync — is it installed? (…)" over the system's reason.
Result<process::Exit> run_shown(const Target& target, const std::vector<std::string>& args,
                                const process::Runner& runner = process::default_runner());

// One backup of an SSH target into a new snapshot named by the current local time; prints its
// own progress lines and lets rsync write to the terminal. Returns the snapshot name. Errors:
// missing sources (nothing started), askpass, a start failure, exit 23, any other non-zero
// exit ("rsync failed (exit {})", -1 for a signal), and finalize's errors. Exit 24 warns.
Result<std::string> run_target(const Target& target, DryRun dry_run,
                               const process::Runner& runner = process::default_runner());

// `run_target` with a given snapshot name instead of the clock.
Result<std::string> run_named(const Target& target, std::string_view name, DryRun dry_run,
                              const process::Runner& runner = process::default_runner());

// Renames the work directory of `name` to the snapshot over ssh (streams inherited), points
// `latest` at it and removes leftover work directories. A name that is already taken on the
// target fails with its own message and changes nothing there.
Result<void> finalize(const Target& target, std::string_view name,
                      const process::Runner& runner = process::default_runner());

// The rsync arguments (without "rsync") of a checksum dry run that compares the sources with
// the snapshot `name`, itemizing each difference.
std::vector<std::string> verify_args(const Target& target, std::string_view name);

// Reads a verification run: the paths of the itemized lines that start with '<' or '>', in
// output order (whatever the exit code); with none, a non-zero `code` fails with
// "rsync verify failed: {stderr trimmed}" and code 0 gives the empty list (a match). When rsync
// reports "created directory {path}", the snapshot does not exist and the reading fails with
// "rsync verify failed: {path} does not exist on the target".
Result<std::vector<std::string>> read_verify(std::string_view out, std::string_view err, int code);

// Runs the verification of snapshot `name` (stdin empty, output captured) and reads it.
// Errors: askpass, "could not run rsync" over the system's reason, or read_verify's failure.
Result<std::vector<std::string>> verify(const Target& target, std::string_view name,
                                        const process::Runner& runner = process::default_runner());

} // namespace skarvel::rsync
