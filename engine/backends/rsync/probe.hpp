#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/backends/rsync/rsync.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/probe.hpp"
#include "engine/process.hpp"

// What `verify --probe` finds out of the rsync destinations (SSH and local): the receiving
// rsync's version and whether ACLs and extended attributes arrive.
namespace skarvel::rsync {

// The oldest rsync that takes `--mkpath`, which every backup over SSH passes.
inline constexpr std::array<int, 3> mkpath_version{3, 2, 3};

// The version in the first line of `rsync --version` ("rsync  version 3.2.7  protocol version
// 31"); nothing when there is none.
std::optional<std::array<int, 3>> parse_version(std::string_view output);

// The finding about the receiving rsync from its `rsync --version` output (empty when rsync
// could not be run there).
probe::Finding version_finding(std::string_view version_output);

// The finding of `rsync -aAX` of a test file that carries an ACL and an extended attribute
// into the test folder: exit 0 keeps both; otherwise the rsync errors tell which of them the
// destination refused.
probe::Finding metadata_finding(const process::Exit& exit);

// The finding of a local test file that could not be given an ACL or an extended attribute:
// the probe cannot tell then, and says so with `why`.
probe::Finding metadata_untested(const Error& why);

// Makes `dir`/probe-file carrying an access ACL (a named entry for our own user) and the
// extended attribute "user.skarvel-probe"; the file's path. Errors name what this machine's
// file system refused.
Result<std::filesystem::path> make_metadata_file(const std::filesystem::path& dir);

// The arguments (without "rsync") that copy the test `file` with its ACLs and extended
// attributes into the folder `dir` of the destination, as a backup would: "-aAX", the
// transport for `via`, "--", the file and "{dir}/".
std::vector<std::string> metadata_args(const Target& target, const std::filesystem::path& file,
                                       std::string_view dir, rsync::Via via);

// Makes a test file with an ACL and an extended attribute in a private scratch folder of ours,
// copies it into `dir` with `metadata_args` and removes the scratch folder again: the finding
// of `metadata_finding`, or `metadata_untested` when this machine cannot make such a file.
probe::Finding test_metadata(const process::Runner& runner, const Target& target,
                             std::string_view dir, rsync::Via via,
                             const std::vector<std::pair<std::string, std::string>>& env);

} // namespace skarvel::rsync
