#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace skarvel::io {

// Owns a file descriptor and closes it when dropped; -1 holds nothing. Move-only.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }

  // Closes the descriptor held, if any (its error ignored, errno kept), and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Gives the descriptor up without closing it; holds nothing after.
  int release() noexcept;
  // Closes the descriptor now, so that its error is seen: the system's reason. Holds nothing
  // after, either way; with nothing held there is nothing to close and no error.
  Result<void> close();

private:
  int m_fd = -1;
};

// Writes every byte to `fd`, retrying short writes and EINTR. The error is the system's reason.
Result<void> write_all(int fd, std::string_view bytes);

// Reads `fd` from its current offset to the end, retrying EINTR; or, with `stop_after`, stops
// as soon as more than that many bytes were read (what was read is returned, so the caller can
// tell by its size). The error is the system's reason.
Result<std::string> read_all(int fd, std::optional<std::size_t> stop_after = std::nullopt);

// The whole content of the file at `path`, opened with O_CLOEXEC. The error is the system's
// reason; callers add "could not read {path}".
Result<std::string> read_file(const std::filesystem::path& path);

// Whether a symbolic link at the path a file is written to or opened through is followed.
enum class Links { follow, refuse };

// Opens `path` with `flags` (O_CLOEXEC added) and `mode`, like open(2), but never through a
// symbolic link as its last component: a link there fails with "a symbolic link, not
// followed". Other errors are the system's reason.
Result<Fd> open_no_link(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Replaces the file at `path` atomically with `bytes`, permission bits 0600: a new file in the
// same directory, flushed, renamed over the old one. A failure leaves the old file as it was.
// A symbolic link at `path` stays and the file it points to is replaced, or with
// `Links::refuse` the write fails as `open_no_link` does. The error is the system's reason;
// callers add "could not write {path}".
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes,
                           Links links = Links::follow);

// What a rewritten file's previous version is called: `{path}.bak`.
inline constexpr std::string_view backup_suffix = ".bak";

// `write_private` of `bytes` over `path` that keeps the file as it was: its bytes go to
// `{path}.bak` first (0600, itself written to a new file and renamed over an older copy), and
// only then is `path` replaced. A missing file is written without a copy. When the copy cannot
// be read or written, `path` is left untouched: "could not keep the previous file as
// {path}.bak" over the system's reason. Other errors are those of `write_private`. With
// `kept`, the copy is what it makes of the old bytes: a rewrite that moves a secret out of the
// file keeps no copy of it in the clear.
Result<void> write_private_keeping_backup(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<std::string(std::string_view previous)>& kept = {});

// Creates the directory `name` in the open directory `dir_fd` with permission bits 0700,
// whatever the umask. One that is there already is kept as it is, as long as it is a directory
// and not a symbolic link to one (ENOTDIR otherwise). The error is the system's reason.
Result<void> make_private_dir(int dir_fd, const std::string& name);

// Creates each missing level of `path` (relative ones from the working directory) with
// permission bits 0700; the levels that exist, also as links to directories, stay as they
// are. Errors: "could not create {level}" over the system's reason.
Result<void> make_private_dirs(const std::filesystem::path& path);

// One entry of a directory: its name, and whether it is a directory itself (a symbolic link
// never is).
struct DirEntry {
  std::string name;
  bool directory = false;

  bool operator==(const DirEntry&) const = default;
};

// The entries of the open directory `dir_fd`, "." and ".." left out, in the order the system
// gives them; `dir_fd` stays open. The error is the system's reason.
Result<std::vector<DirEntry>> read_dir(int dir_fd);

// Removes the entry `name` of the open directory `dir_fd` as `rm -rf` would, but through the
// descriptors of the directories themselves: a symbolic link anywhere in the tree is removed,
// never followed, so nothing outside the tree is touched, and a directory that is moved while
// the removal runs stops it. A directory of ours without owner permissions (a read-only folder
// copied from the sources) gets them first. A missing entry is no error. Errors: "could not
// remove {path inside the tree}" over the system's reason.
Result<void> remove_tree(int dir_fd, std::string_view name);

} // namespace skarvel::io
