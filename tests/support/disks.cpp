/*
 * Mounts and unmounts real file systems for tests by running the system's tools. Each step goes
 * through failure_of, whose text becomes the disk's error, and the first failing step ends the
 * setup with the disk unmounted. Two members steer the rest: a non-empty size marks a tmpfs, which
 * can be plugged in again, and a non-empty loop device is one the destructor has to detach.
 */
#include "tests/support/disks.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "engine/process.hpp"
#include "engine/text.hpp"

namespace skarvel::test {
namespace {

namespace fs = std::filesystem;

// Runs a tool: "" when it ended with 0, else what went wrong in its words.
std::string failure_of(const std::vector<std::string>& argv, std::string* out = nullptr) {
  const auto exit = process::run(process::captured(argv[0], {argv.begin() + 1, argv.end()}));
  if (!exit) {
    return argv[0] + ": " + exit.error().message();
  }
  // The output is handed over even when the tool failed, which is why the losetup step below
  // clears the device name on an error.
  if (out != nullptr) {
    *out = std::string(text::trim(exit->out));
  }
  // The tool's name comes first, so a failure without any message still gives a non-empty text.
  return exit->code == 0 ? "" : argv[0] + ": " + std::string(text::trim(exit->err));
}

} // namespace

Disk::Disk(fs::path mount_point, const std::string& size)
    : m_mount_point(std::move(mount_point)), m_size(size) {
  std::error_code ec;
  fs::create_directories(m_mount_point, ec);
  plug_in();
}

Disk::Disk(fs::path mount_point, Kind kind) : m_mount_point(std::move(mount_point)) {
  std::error_code ec;
  fs::create_directories(m_mount_point, ec);
  if (kind == Kind::tmpfs) {
    m_size = "64m";
    plug_in();
    return;
  }
  // For a mount point d/disk the image is d/disk.img, outside the folder that the mount will
  // cover.
  const fs::path image = m_mount_point.parent_path() / (m_mount_point.filename().string() + ".img");
  const bool btrfs = kind == Kind::btrfs || kind == Kind::btrfs_user_rm;
  if (m_error = failure_of({"truncate", "-s", btrfs ? "256M" : "64M", image}); !m_error.empty()) {
    return;
  }
  if (btrfs) {
    if (m_error = failure_of({"mkfs.btrfs", "-q", image}); !m_error.empty()) {
      return;
    }
    const std::string options =
        kind == Kind::btrfs_user_rm ? "loop,user_subvol_rm_allowed" : "loop";
    // With the loop option mount sets up the loop device itself and it is released with the
    // unmount, so `m_loop` stays empty here.
    m_error = failure_of({"mount", "-o", options, image, m_mount_point});
    m_mounted = m_error.empty();
    return;
  }
  if (m_error = failure_of({"mkfs.exfat", image}); !m_error.empty()) {
    return;
  }
  // The FUSE exFAT driver wants a block device.
  if (m_error = failure_of({"losetup", "--find", "--show", image}, &m_loop); !m_error.empty()) {
    m_loop.clear();
    return;
  }
  m_error = failure_of({"mount.exfat-fuse", m_loop, m_mount_point});
  m_mounted = m_error.empty();
}

// The unmount comes first because the file system is still using the loop device.
Disk::~Disk() {
  if (m_mounted) {
    (void)failure_of({"umount", "-l", m_mount_point});
  }
  if (!m_loop.empty()) {
    (void)failure_of({"losetup", "--detach", m_loop});
  }
}

bool Disk::plug_in() {
  // A disk already mounted is left as it is and counts as success. The image-backed kinds have no
  // size, so once unplugged they stay away.
  if (!m_mounted && !m_size.empty()) {
    m_error = failure_of({"mount", "-t", "tmpfs", "-o", "size=" + m_size, "tmpfs", m_mount_point});
    m_mounted = m_error.empty();
  }
  return m_mounted;
}

bool Disk::make_read_only() {
  return m_mounted && failure_of({"mount", "-o", "remount,ro", m_mount_point}).empty();
}

bool Disk::unplug() {
  // If umount fails the disk still counts as mounted, and the destructor tries again. A disk that
  // was not mounted gives true without running anything.
  m_mounted = m_mounted && !failure_of({"umount", "-l", m_mount_point}).empty();
  return !m_mounted;
}

} // namespace skarvel::test
