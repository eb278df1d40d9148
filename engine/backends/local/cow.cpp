/*
 * Asks the kernel through open folders what a name is, and runs the btrfs tool through the
 * caller's runner for whatever makes, snapshots, seals or deletes a subvolume. Nothing is kept
 * between calls. Several functions take a folder both as an open descriptor and as a path, since
 * the system calls use the first and the tool the second, so both must name the same folder. A
 * backup calls `make_work` before the transfer and `seal` once the snapshot has its final name.
 */
#include "engine/backends/local/cow.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "engine/text.hpp"

namespace skarvel::cow::local {
namespace {

// The inode number of the top folder of every btrfs subvolume.
constexpr ino_t subvolume_top = 256;

// Runs `btrfs {args}`: success, or its failure in the tool's words.
Result<void> btrfs(const process::Runner& runner, const std::vector<std::string>& args) {
  auto exit = runner(process::captured("btrfs", args));
  // No exit at all means the tool never started; a nonzero code, checked below, means it ran and
  // refused.
  if (!exit) {
    return process::start_reason(exit.error())
        .context("could not start btrfs — install btrfs-progs");
  }
  if (exit->code != 0) {
    return process::with_cause(process::failure("btrfs", *exit),
                               text::trim(text::lossy_utf8(exit->err)));
  }
  return {};
}

std::string in(const std::string& dir, const std::string& name) {
  return fmt::format("{}/{}", dir, name);
}

} // namespace

Names names_in(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (ec) {
      return Names::several;
    }
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      return Names::several;
    }
    // A count of 2 means the inode has a second name, perhaps in another snapshot, and writing in
    // place would change both.
    if (fs::is_regular_file(status) && (it->hard_link_count(ec) > 1 || ec)) {
      return Names::several;
    }
  }
  // A folder that cannot be opened turns the iterator into `end`, so that error skips the loop
  // body and is seen only here.
  return ec ? Names::several : Names::single;
}

bool on_btrfs(int dir) {
  struct statfs fs {};
  return ::fstatfs(dir, &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC;
}

bool is_subvolume(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_ino != subvolume_top) {
    return false;
  }
  // A folder on another file system can have inode 256 too, so the number counts only together
  // with the file system type, asked of the folder itself.
  const io::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return sub && on_btrfs(sub.get());
}

Allowed try_in(const process::Runner& runner, int dir, const std::string& path) {
  Allowed allowed;
  allowed.on_btrfs = on_btrfs(dir);
  if (!allowed.on_btrfs) {
    return allowed;
  }
  const auto step = [&](bool& flag, const std::vector<std::string>& args) {
    auto done = btrfs(runner, args);
    // Only the first failure is kept as the reason.
    if (!done && allowed.why.empty()) {
      allowed.why = done.error().message();
    }
    flag = done.has_value();
    return flag;
  };
  // Each step needs the one before, so the chain stops at the first failure and leaves the later
  // flags as they were.
  if (step(allowed.create, create_args(in(path, "cow-a"))) &&
      io::write_private(in(path, "cow-a/f"), "copy-on-write test\n") &&
      step(allowed.snapshot, snapshot_args(in(path, "cow-a"), in(path, "cow-b"))) &&
      step(allowed.read_only, read_only_args(in(path, "cow-b"), true))) {
    // Overwrites the flag just set: it ends true only if the snapshot could be made read-only and
    // writable again.
    allowed.read_only = btrfs(runner, read_only_args(in(path, "cow-b"), false)).has_value();
  }
  if (allowed.snapshot) {
    allowed.delete_fast = btrfs(runner, delete_args(in(path, "cow-b"))).has_value();
  }
  // What is left goes the slow way, which is the test of it.
  allowed.delete_emptied = allowed.create && io::remove_tree(dir, "cow-a").has_value() &&
                           io::remove_tree(dir, "cow-b").has_value();
  return allowed;
}

Result<void> make_work(const process::Runner& runner, int root, const std::string& root_path,
                       const std::string& work, const std::optional<std::string>& previous) {
  if (previous && is_subvolume(root, *previous)) {
    SKARVEL_TRY(btrfs(runner, read_only_args(in(root_path, *previous), true)),
                "could not make snapshot {} read-only", *previous);
    SKARVEL_TRY(btrfs(runner, snapshot_args(in(root_path, *previous), in(root_path, work))),
                "could not snapshot {} into {}", *previous, work);
  } else {
    SKARVEL_TRY(btrfs(runner, create_args(in(root_path, work))), "could not create {}/{}",
                root_path, work);
  }
  // A snapshot takes over the mode of the folder it was made from, so the mode is set on both
  // paths.
  if (::fchmodat(root, work.c_str(), 0700, 0) != 0) {
    return Error::from_errno(errno).context("could not create {}/{}", root_path, work);
  }
  return {};
}

Result<void> seal(const process::Runner& runner, const std::string& root_path,
                  const std::string& name) {
  // A failure here need not lose the backup: `make_work` repeats this step before it snapshots
  // `previous`.
  SKARVEL_TRY(btrfs(runner, read_only_args(in(root_path, name), true)),
              "could not make snapshot {} read-only", name);
  return {};
}

Result<void> remove(const process::Runner& runner, int root, const std::string& root_path,
                    const std::string& name) {
  if (is_subvolume(root, name)) {
    // Nothing can be removed from inside a read-only subvolume, so the slow way below depends on
    // this too.
    SKARVEL_TRY(btrfs(runner, read_only_args(in(root_path, name), false)),
                "could not make {} writable", name);
    // A refused delete is no error: control falls through to `remove_tree`, whose result the
    // caller gets.
    if (btrfs(runner, delete_args(in(root_path, name)))) {
      return {};
    }
  }
  return io::remove_tree(root, name);
}

std::string user_name() {
  // Null when the user has no account entry; the message then shows the number, like "uid 1000".
  const passwd* account = ::getpwuid(::geteuid());
  return account != nullptr ? std::string(account->pw_name) : fmt::format("uid {}", ::geteuid());
}

} // namespace skarvel::cow::local
