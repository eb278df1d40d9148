#pragma once

#include <filesystem>
#include <string>

namespace skarvel::test {

// A disk mounted for one test on a folder of its own, as root: a tmpfs (64 MiB unless told
// otherwise; a small one is a destination that fills up), or a real exFAT file system (FUSE) or
// btrfs (256 MiB; with `btrfs_user_rm` mounted with user_subvol_rm_allowed, so that an owner
// who is not root may delete subvolumes) on a loop device over an image file beside the folder.
// Unmounted lazily (in case a failed test left something open there) and its loop device released
// when dropped.
class Disk {
public:
  enum class Kind { tmpfs, exfat, btrfs, btrfs_user_rm };

  // Mounts a disk of `kind` on `mount_point`, which is made if it is missing; what is in that
  // folder already stays beneath the mount. `ok()` tells whether it worked.
  Disk(std::filesystem::path mount_point, Kind kind);
  // A tmpfs of `size` (as mount's "size=" takes it: "5m", "64m").
  Disk(std::filesystem::path mount_point, const std::string& size);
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
  // Mounts an unplugged tmpfs again, empty, as a drive plugged back in; true when it worked.
  bool plug_in();
  // Remounts the disk read-only, as a destination that takes no more writes, even from root.
  // True when it worked.
  bool make_read_only();

private:
  std::filesystem::path m_mount_point;
  std::string m_size;
  std::string m_loop;
  bool m_mounted = false;
  std::string m_error;
};

} // namespace skarvel::test
