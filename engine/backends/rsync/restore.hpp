#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backends/rsync/rsync.hpp"
#include "engine/config.hpp"
#include "engine/snapshot.hpp"

// The rsync arguments of a restore from an rsync destination (SSH or local).
namespace skarvel::rsync {

// `path` as rsync's sender reads a remote file name: a component holding one of `*?[` is a
// wildcard pattern there, so in such a component each of `\*?[` gets a backslash; every other
// component stays as it is (rsync takes it literally, backslashes included).
std::string escape_remote(std::string_view path);

// The rsync arguments (without "rsync") that copy snapshot `name` of an SSH target into the
// local directory `to` (absolute): archive and general options, those of `append_fidelity`
// (holes and, when the target keeps them, hard links), --relative when `paths` is not empty,
// --stats (or --dry-run --verbose), the bandwidth limit, the ssh transport, "--", the remote
// snapshot directory (or each path inside it behind rsync's "/./" marker, so that it keeps its
// place under `to`), and `to` with a trailing slash. Never --delete. With `Via::local` the
// snapshot is a directory of this machine: no transport, and its names are not escaped, since
// only a remote sender expands wildcards.
std::vector<std::string> restore_args(const Target& target, std::string_view name,
                                      const std::vector<std::string>& paths,
                                      const std::filesystem::path& to, DryRun dry_run,
                                      Via via = Via::ssh);

} // namespace skarvel::rsync
