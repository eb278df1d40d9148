#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/config.hpp"
#include "engine/console.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"

// What `verify --probe` finds out on a destination: the pure pieces (the remote script, the
// readers of what the tools said, the findings and their wording) shared by the stores.
namespace skarvel::probe {

// How a finding bears on the backups: it works ("✓"), it costs space or fails some backups
// ("⚠"), or it fails every backup ("✗").
// `note`: how the destination is used, neither a gain nor a cost ("·").
enum class Level { works, costs, fails, note };

struct Finding {
  Level level = Level::works;
  std::string text;

  bool operator==(const Finding&) const = default;
};

// Prints "  ✓ {text}", "  ⚠ {text}", "  · {text}" or "  ✗ {text}" for each finding, in order.
// False when one of them fails every backup.
bool report(console::Console& console, const std::vector<Finding>& findings);

// The test folder's name starts with this: a dot name that is neither a snapshot name nor a
// work directory (".incomplete-…"), so no listing, cleanup or pruning ever takes it for one.
inline constexpr std::string_view folder_prefix = ".skarvel-probe-";

// A fresh test folder name: `folder_prefix`, our pid and a random part.
std::string folder_name();

// The oldest rsync that takes `--mkpath`, which every backup over SSH passes.
inline constexpr std::array<int, 3> mkpath_version{3, 2, 3};

// The version in the first line of `rsync --version` ("rsync  version 3.2.7  protocol version
// 31"); nothing when there is none.
std::optional<std::array<int, 3>> parse_rsync_version(std::string_view output);

// The finding about the receiving rsync from its `rsync --version` output (empty when rsync
// could not be run there).
Finding rsync_finding(std::string_view version_output);

// What a hard link made in the test folder turned out to be.
enum class Link { same_file, copy, refused };

Finding link_finding(Link link);

// The end of what is said of a destination whose file system takes names that differ only in
// case for one ("destination /media/usb {folded_case}").
inline constexpr std::string_view folded_case =
    "treats names that differ only in case as one — use ext4, xfs or btrfs";

// The finding of such a destination: it fails every backup, since rsync would write one of two
// such source files over the other and report success.
Finding folded_case_finding();

// The finding of `rsync -aAX` of a test file that carries an ACL and an extended attribute
// into the test folder: exit 0 keeps both; otherwise the rsync errors tell which of them the
// destination refused.
Finding metadata_finding(const process::Exit& exit);

// The finding of a local test file that could not be given an ACL or an extended attribute:
// the probe cannot tell then, and says so with `why`.
Finding metadata_untested(const Error& why);

// "{size} free at {where}", the size as `text::byte_size` writes it.
Finding free_space_finding(std::uint64_t bytes, std::string_view where);

// The remote line of the SSH probe for test folder `leaf` in the configured `dest` (or, when
// `dest` does not exist yet, in the closest folder above it that does: the first backup makes
// `dest` there). It makes the test folder (0700), a file and a hard link to it, and prints
// "dir={folder}", "link=same|copy|refused", "case=folded" when the file "a" is found as "A",
// "rsync={first line of rsync --version}" and "free={kilobytes available}". Nothing is removed:
// `remote_cleanup` does that.
std::string remote_script(const Target& target, std::string_view leaf);

// The remote line that removes test folder `leaf` from `dest` and from every folder above it,
// wherever `remote_script` made it (it may not have said so before it was stopped).
std::string remote_cleanup(const Target& target, std::string_view leaf);

// The remote line that removes, from `dest` and every folder above it (where `remote_script`
// makes its folders), the test folders of probes whose pid is not one of `running`: folders
// named `folder_prefix`, a pid, "-" and more. Links and files of such names stay.
std::string stale_cleanup(const Target& target, const std::vector<long>& running);

// What `remote_script` printed.
struct RemoteAnswer {
  std::string dir;
  std::optional<Link> link;
  std::string rsync;
  std::optional<std::uint64_t> free_kib;
  bool folds_case = false;

  bool operator==(const RemoteAnswer&) const = default;
};

// Reads the output of `remote_script`. The folder is only taken when it is `leaf` in `dest` or
// in a folder above it, so that nothing else is ever written to or removed.
Result<RemoteAnswer> read_remote(std::string_view output, const Target& target,
                                 std::string_view leaf);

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
Finding test_metadata(const process::Runner& runner, const Target& target, std::string_view dir,
                      rsync::Via via, const std::vector<std::pair<std::string, std::string>>& env);

// The findings of an rclone or ftp target from what its remote reports: server-side copies,
// modification times (`features`, of the target's remote) and content hashes (of the remote
// that holds the stored bytes). A remote that could not be asked is a "⚠".
std::vector<Finding> rclone_findings(const Target& target,
                                     const std::optional<rclone::Features>& features,
                                     const std::optional<rclone::Features>& storage);

// The "free" bytes of `rclone about --json` output; nothing when it reports none.
std::optional<std::uint64_t> parse_about_free(std::string_view json);

} // namespace skarvel::probe
