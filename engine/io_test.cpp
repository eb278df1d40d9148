/*
 * Runs the descriptor, file and directory functions against real files in temporary directories,
 * and checks the result by bytes, mode bits and sorted directory listings. The listings matter as
 * much as the contents, since they reveal a temporary file left behind or a link replaced by a
 * file. Settings that belong to the whole process are handled with care: the umask and the
 * descriptor limit are put back before the assertions on the result, which may leave the test
 * early, while the file-size limit and the change of account stay inside a forked child. Tests
 * that need root or a file system with immutable files skip themselves where these are lacking.
 */
#include "engine/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/support/support.hpp"

namespace skarvel::io {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------------------------------------
// Descriptors

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Ownership is checked against the kernel: `raw` and `kept` remember the plain number, and
// `is_open` asks whether it still refers to something after the Fd objects have moved, released or
// closed it.
TEST(Fd, ClosesWhatItOwnsOnceAndMovesOwnership) {
  TempDir dir;
  write_file(dir / "f", "x");
  const int raw = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // At the end of this block three Fd objects are destroyed but only `third` still holds the
    // number; the moved-from ones hold -1 and close nothing.
    Fd first(raw);
    Fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    Fd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  Fd released(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  const int kept = released.release();
  EXPECT_FALSE(released);
  EXPECT_TRUE(is_open(kept));
  // `release` left the number open with no owner, so it is handed to a new Fd, which closes it
  // explicitly.
  Fd closing(kept);
  EXPECT_TRUE(closing.close());
  EXPECT_FALSE(closing);
  EXPECT_FALSE(is_open(kept));
  // Closing again succeeds without a system call, because the first `close` gave the number up.
  // Otherwise a second call could hit an unrelated descriptor that had since received the same
  // number.
  EXPECT_TRUE(closing.close());
}

// ---------------------------------------------------------------------------------------------
// Reading whole files

TEST(ReadFile, ReturnsEveryByteOrTheSystemsReason) {
  TempDir dir;
  // The explicit length keeps the bytes after the NUL. With 200005 bytes in total the content
  // exceeds the 65536-byte buffer of `read_all` three times over, so several reads have to be
  // joined.
  const std::string bytes = std::string("a\0b\xFF\n", 5) + std::string(200000, 'z');
  write_file(dir / "data", bytes);
  EXPECT_EQ(io::read_file(dir / "data").value(), bytes);
  write_file(dir / "empty", "");
  EXPECT_EQ(io::read_file(dir / "empty").value(), "");
  EXPECT_EQ(io::read_file(dir / "missing").error().message(), "No such file or directory");
  // Opening a directory read-only succeeds and only the read fails, so this covers the error path
  // of `read_all`, while the missing file above covers that of the open.
  EXPECT_EQ(io::read_file(dir.path()).error().message(), "Is a directory");
}

// ---------------------------------------------------------------------------------------------
// Private writes

std::vector<std::string> names_in(const fs::path& dir) {
  // Hidden names are listed too, so a leftover ".skarvel.toml.tmp-" file would show up; sorting
  // makes the result comparable, as the iteration order is unspecified.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WritePrivate, ReplacesWiderFileWithExactlyTheNewBytes) {
  TempDir dir;
  const fs::path path = dir / "skarvel.toml";
  // Longer than the new content, so that writing over the old bytes without replacing the file
  // would leave a visible tail.
  write_file(path, std::string(5000, 'o'));
  ::chmod(path.c_str(), 0644);
  // With an empty mask nothing narrows the mode from outside: the 0600 found below is the work of
  // `write_private` alone. The old mask is restored before the assertion, which would otherwise
  // leave later tests with the empty one.
  const mode_t old_mask = ::umask(0);
  auto result = write_private(path, "new");
  ::umask(old_mask);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::read_file(path), "new");
  EXPECT_EQ(test::mode_of(path), 0600U);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"skarvel.toml"});

  // Nothing exists at this path yet; `resolve_links` takes a missing file as the final one, so it
  // is simply created.
  const fs::path fresh = dir / "fresh";
  ASSERT_TRUE(write_private(fresh, std::string("a\0b", 3)));
  EXPECT_EQ(test::read_file(fresh), std::string("a\0b", 3));
  EXPECT_EQ(test::mode_of(fresh), 0600U);
}

// As root, permission bits do not stop a write, so the failure comes from a file-size limit in
// a child process: the write breaks off part-way with EFBIG.
TEST(WritePrivate, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path path = dir / "skarvel.toml";
  write_file(path, "old content\n");
  // Carries the result out of the child, whose memory, including any failed expectation, is
  // invisible to the parent.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only performs the write and reports its message. It leaves through `_exit`, so
  // neither destructors nor the rest of the test run a second time in the copy.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // The first write stores 4096 of the 100000 bytes, and the retry in `write_all` for the
    // remaining 95904 then fails. SIGXFSZ is ignored because its default action would kill the
    // child before it could see the error.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_private(path, std::string(100000, 'n'));
    const std::string message = r ? "ok" : r.error().message();
    (void)::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[256];
  ssize_t n = 0;
  // Ends when the child has exited, and only because the parent closed its own writing end first;
  // with that still open the read would wait forever.
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(message, "File too large");
  EXPECT_EQ(test::read_file(path), "old content\n");
  // `fill_and_rename` failed before its rename, so the old file was never touched, and
  // `write_private` unlinked the temporary one.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"skarvel.toml"});
}

TEST(WritePrivate, SymbolicLinksStayAndTheirTargetIsReplaced) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  const fs::path file = dir / "real" / "skarvel.toml";
  write_file(file, "old");
  // links/b -> ../real/skarvel.toml (relative to the link), links/a -> absolute links/b
  fs::create_symlink("../real/skarvel.toml", dir / "links" / "b");
  fs::create_symlink(dir / "links" / "b", dir / "links" / "a");

  // The chain is walked in two hops: "a" gives the absolute path of "b", and "b" gives
  // "../real/skarvel.toml", joined to the directory of "b" and not to the working directory.
  auto result = write_private(dir / "links" / "a", "new");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(fs::is_symlink(dir / "links" / "a"));
  EXPECT_TRUE(fs::is_symlink(dir / "links" / "b"));
  EXPECT_EQ(fs::read_symlink(dir / "links" / "b"), "../real/skarvel.toml");
  EXPECT_EQ(test::read_file(file), "new");
  EXPECT_EQ(test::mode_of(file), 0600U);
  // The temporary file is made beside the final file, not beside the link, so the rename stays
  // within one directory; neither folder may keep a trace of it.
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"skarvel.toml"});
  EXPECT_EQ(names_in(dir / "links"), (std::vector<std::string>{"a", "b"}));

  // A link to itself: each hop finds the same link again until `resolve_links` gives up after 40
  // and answers ELOOP.
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(write_private(dir / "loop", "x").error().message(),
            "Too many levels of symbolic links");
}

// What skarvel keeps for itself beside the configuration is never reached through a link:
// neither the link nor the file it names changes, and a missing file is not created.
TEST(WritePrivate, RefusedLinksChangeNothing) {
  TempDir dir;
  const fs::path file = dir / "file";
  write_file(file, "old");
  fs::create_symlink("file", dir / "to-file");
  fs::create_symlink("absent", dir / "to-absent");
  // Both kinds matter: an existing target could be overwritten, a missing one could be created
  // through the link.
  for (const char* link : {"to-file", "to-absent"}) {
    SCOPED_TRACE(link);
    const auto written = write_private(dir / link, "new", Links::refuse);
    EXPECT_EQ(written ? "" : written.error().message(), "a symbolic link, not followed");
    // O_CREAT makes the dangling link the interesting case, since a plain open would create
    // "absent". O_NOFOLLOW makes it fail with ELOOP, which `open_no_link` turns into this message
    // after confirming that the path is a link.
    const auto opened = open_no_link(dir / link, O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(opened ? "" : opened.error().message(), "a symbolic link, not followed");
    EXPECT_TRUE(fs::is_symlink(dir / link));
  }
  EXPECT_EQ(test::read_file(file), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "to-absent", "to-file"}));
  // Other failures keep the system's reason and are not reported as a link.
  const auto opened = open_no_link(dir / "absent", O_RDONLY);
  EXPECT_EQ(opened ? "" : opened.error().message(), "No such file or directory");
  // `Links::refuse` concerns links only; a regular file is replaced as usual.
  ASSERT_TRUE(write_private(file, "new", Links::refuse));
  EXPECT_EQ(test::read_file(file), "new");
}

TEST(WritePrivate, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  // The missing path passes `resolve_links`, and the failure comes from opening the temporary
  // file. ENOENT is not a name collision, so it is returned at once instead of being tried again
  // under other names.
  auto result = write_private(dir / "no" / "such" / "file", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No such file or directory");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Each rewrite keeps the file as it was just before, whatever its mode, and replaces the copy
// of the rewrite before; a first write has nothing to keep.
TEST(WritePrivateKeepingBackup, KeepsTheLastVersionPrivately) {
  TempDir dir;
  const fs::path path = dir / "skarvel.toml";
  // Opening the previous file gives ENOENT, the one open error that lets the write go ahead
  // without a copy.
  ASSERT_TRUE(write_private_keeping_backup(path, "first\n"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"skarvel.toml"});

  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_private_keeping_backup(path, "second\n"));
  // The second rewrite moves "second" into the copy and drops "first": there is a single
  // generation of backup.
  ASSERT_TRUE(write_private_keeping_backup(path, "third\n"));
  EXPECT_EQ(test::read_file(path), "third\n");
  EXPECT_EQ(test::read_file(dir / "skarvel.toml.bak"), "second\n");
  // The file was 0644 when it was first copied, yet the copy does not inherit that mode, because
  // it goes through `write_private` as well.
  EXPECT_EQ(test::mode_of(dir / "skarvel.toml.bak"), 0600U);
  EXPECT_EQ(test::mode_of(path), 0600U);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"skarvel.toml", "skarvel.toml.bak"}));
}

// Without its copy the file is not replaced: the copy cannot be written (a folder in its place)
// or the file cannot be read (a folder where the file is read).
TEST(WritePrivateKeepingBackup, NoCopyNoRewrite) {
  TempDir dir;
  const fs::path path = dir / "skarvel.toml";
  write_file(path, "old\n");
  // A file cannot be renamed over a directory, so writing the copy fails at its last step, after
  // its temporary file was already filled; the listing below shows that this one was cleaned up.
  fs::create_directory(dir / "skarvel.toml.bak");
  auto blocked = write_private_keeping_backup(path, "new\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(
      blocked.error().message(),
      fmt::format("could not keep the previous file as {}.bak: Is a directory", path.string()));
  EXPECT_EQ(test::read_file(path), "old\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"skarvel.toml", "skarvel.toml.bak"}));

  // Here the failure comes earlier: the folder opens but cannot be read, so no copy is even begun.
  fs::create_directory(dir / "folder");
  auto unread = write_private_keeping_backup(dir / "folder", "new\n");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(),
            fmt::format("could not keep the previous file as {}/folder.bak: Is a directory",
                        dir.path().string()));
  EXPECT_FALSE(fs::exists(dir / "folder.bak"));
}

// ---------------------------------------------------------------------------------------------
// Directories

Fd open_dir(const fs::path& path) {
  // The caller must keep the returned Fd alive while its number is in use, since `read_dir` and
  // `remove_tree` only borrow it. A failed open gives an empty Fd, and the call under test then
  // reports the error.
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(ReadDir, NamesEveryEntryAndTellsFoldersFromLinksToThem) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  const Fd fd = open_dir(dir.path());
  // `each_entry` reads through a duplicate that shares its offset with `fd`, so the first round
  // leaves `fd` at the end; without the rewind the second would find nothing.
  for (int reading = 0; reading < 2; ++reading) {
    SCOPED_TRACE(reading); // a second reading starts from the top again
    auto entries = read_dir(fd.get());
    ASSERT_TRUE(entries) << entries.error().message();
    // `read_dir` keeps the order of the system, which can differ between file systems.
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    EXPECT_EQ(*entries,
              (std::vector<DirEntry>{{"file", false}, {"folder", true}, {"link", false}}));
  }
}

// A tree whose links point out of it, at a folder and a file that must survive its removal.
class RemoveTree : public ::testing::Test {
protected:
  // Order matters: `write_file` creates the missing parent folders, and the later calls, which
  // create only their last component, need those to exist.
  void SetUp() override {
    write_file(m_outside / "keep.txt", "keep");
    write_file(m_tree / "a" / "b" / "c" / "deep.txt", "x");
    write_file(m_tree / "top.txt", "x");
    fs::create_directory(m_tree / "empty");
    fs::create_directory_symlink(m_outside, m_tree / "a" / "to-outside");
    fs::create_symlink(m_outside / "keep.txt", m_tree / "a" / "b" / "to-file");
    fs::create_symlink(m_dir / "nowhere", m_tree / "dangling");
  }

  void expect_outside_untouched() const {
    EXPECT_EQ(test::read_file(m_outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(m_outside));
  }

  // Must stay the first member: the two paths below are initialized from it, and members are
  // initialized in the order of declaration.
  TempDir m_dir;
  fs::path m_outside = m_dir / "outside";
  // One level further down than `m_outside`, so that the directory handed to `remove_tree` holds
  // nothing but the tree, and a test can expect it to be empty afterwards.
  fs::path m_tree = m_dir / "parent" / "tree";
};

TEST_F(RemoveTree, RemovesEverythingInsideAndNothingALinkPointsAt) {
  const Fd parent = open_dir(m_tree.parent_path());
  const auto removed = remove_tree(parent.get(), "tree");
  ASSERT_TRUE(removed) << removed.error().message();
  // `symlink_status` does not follow links, so even a dangling link left under this name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_tree)));
  expect_outside_untouched();
  // Gone already, a file, a link to a folder: each is removed as what it is.
  EXPECT_TRUE(remove_tree(parent.get(), "tree"));
  write_file(m_tree.parent_path() / "file", "x");
  fs::create_directory_symlink(m_outside, m_tree.parent_path() / "link");
  EXPECT_TRUE(remove_tree(parent.get(), "file"));
  EXPECT_TRUE(remove_tree(parent.get(), "link"));
  EXPECT_TRUE(fs::is_empty(m_tree.parent_path()));
  expect_outside_untouched();
}

TEST_F(RemoveTree, DeepTreeNeedsNoDescriptorPerLevel) {
  fs::path deep = m_tree;
  // Builds tree/d/d/… with 200 levels, beside the folders from `SetUp`, which are removed in the
  // same run.
  for (int level = 0; level < 200; ++level) {
    deep /= "d";
  }
  fs::create_directories(deep);
  write_file(deep / "bottom.txt", "x");
  // Fewer descriptors than levels: one per level would run out.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const Fd parent = open_dir(m_tree.parent_path());
  rlimit low = before;
  // Only the soft limit is lowered, so that an ordinary account can raise it again. `remove_tree`
  // gets by with a few descriptors at a time, as it climbs back through "..".
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto removed = remove_tree(parent.get(), "tree");
  // Put back before the result is checked, since a failing assertion returns at once and would
  // leave the low limit to the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(m_tree));
  expect_outside_untouched();
}

// Folders copied from read-only sources (a module cache, a mounted medium) keep their modes in
// a snapshot; their owner can still remove them. Root ignores permissions, so the removal runs
// as another account in a child process.
TEST_F(RemoveTree, ReadOnlyFoldersOfTheOwnerAreRemovedToo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another account";
  }
  constexpr uid_t nobody = 65534;
  // Two different obstacles: in "b" (0500) entries can be listed but not unlinked, and "empty"
  // (0000) cannot even be opened for reading. `open_tree_dir` gets hold of both with O_PATH and
  // adds the owner bits, giving 0700 in each case.
  fs::permissions(m_tree / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(m_tree / "empty", fs::perms::none);
  // The recursive iteration below yields only what lies under `m_tree`, so the tree itself and the
  // folders above it are handled here; the parent has to be writable for the child to remove
  // "tree" from it.
  for (const auto& path : {m_dir.path(), m_tree.parent_path(), m_tree}) {
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  }
  for (const auto& entry : fs::recursive_directory_iterator(m_tree)) {
    // `lchown` changes the links themselves; `chown` would follow them to the files outside and
    // fail on the dangling one.
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after `setuid` the process no longer has the right to change
    // it. Exit code 3 keeps a failed switch apart from a failed removal, which gives 1.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      ::_exit(3);
    }
    const Fd parent = open_dir(m_tree.parent_path());
    ::_exit(remove_tree(parent.get(), "tree") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(m_tree));
  expect_outside_untouched();
}

// An immutable file (root cannot remove it either) stops the removal, and the error says where.
TEST_F(RemoveTree, FailureNamesThePathInsideTheTree) {
  const fs::path stuck = m_tree / "a" / "b" / "c" / "deep.txt";
  // Opened before the flag is set and kept until the end, since the same descriptor is needed to
  // clear the flag again.
  const Fd file(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = FS_IMMUTABLE_FL;
  if (!file || ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) != 0) {
    GTEST_SKIP() << "this file system or account cannot make a file immutable";
  }
  const Fd parent = open_dir(m_tree.parent_path());
  const auto removed = remove_tree(parent.get(), "tree");
  // Cleared before any assertion can leave the test; a file that stayed immutable could not be
  // deleted with the temporary directory.
  flags = 0;
  (void)::ioctl(file.get(), FS_IOC_SETFLAGS, &flags);
  ASSERT_FALSE(removed);
  // The path is put together by `tree_path` from the open levels tree, a, b and c, plus the name
  // of the file whose unlink failed. It starts at the name given to `remove_tree`, not at the root
  // of the file system.
  EXPECT_EQ(removed.error().message(),
            "could not remove tree/a/b/c/deep.txt: Operation not permitted");
  expect_outside_untouched();
}

} // namespace
} // namespace skarvel::io
