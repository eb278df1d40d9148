#pragma once

#include <filesystem>
#include <string>

namespace skarvel::test {

// A disk mounted for one test on a folder of its own, as root: a tmpfs, or a real exFAT file
// system (FUSE) on a loop device over an image file beside the folder. Unmounted lazily (in case
// a failed test left something open there) and its loop device released when dropped.
class Disk {
public:
  enum class Kind { tmpfs, exfat };

  // Mounts a disk of `kind` on `mount_point`, which is made if it is missing; what is in that
  // folder already stays beneath the mount. A tmpfs holds `tmpfs_size` ("64m", "5m": mount's
  // size option). `ok()` tells whether it worked.
  Disk(std::filesystem::path mount_point, Kind kind, const std::string& tmpfs_size = "64m");
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  bool ok() const { return m_mounted; }
  // Why the disk could not be mounted.
  const std::string& error() const { return m_error; }
  const std::filesystem::path& path() const { return m_mount_point; }

  // `umount -l`: the disk goes away at once, as an unplugged drive does, while whoever is inside
  // it keeps what they opened. True when it was unmounted.
  bool unplug();

private:
  std::filesystem::path m_mount_point;
  std::string m_loop;
  bool m_mounted = false;
  std::string m_error;
};

} // namespace skarvel::test
