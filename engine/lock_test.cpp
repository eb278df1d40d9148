/*
 * Tests that one backup target is locked by one run at a time. Plain tests check the hash, the
 * names, the choice of folder and the reading of a lock listing; the tests on LockAcquire point
 * HOME at a temporary folder and take real locks there. Where another process must be the holder,
 * hold_in_child forks one and two pipes keep the steps in order: the child reports that it holds
 * the lock, the parent checks, then ends the child and reaps it.
 */
#include "engine/lock.hpp"

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::lock {
namespace {

Target make_target(std::string name, Backend backend, std::string host, std::uint16_t port,
                   std::string dest) {
  Target t;
  t.name = std::move(name);
  t.backend = backend;
  t.host = std::move(host);
  t.port = port;
  t.dest = std::move(dest);
  return t;
}

const std::string busy_laptop = "target 'laptop' is busy — another Skarvel run (CLI or desktop "
                                "app) is already backing up or pruning it";

// The empty string gives the offset basis, the state before any byte is mixed in; the other two
// run the xor and multiply step once and six times.
TEST(LockHash, MatchesPublishedFnv1aVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

struct NameCase {
  const char* label;
  Target target;
  std::string identity;
  std::string file;
};

TEST(LockName, IdentityAndFileName) {
  // An identity is backend/host/port/dest/name. Blanks around the host and slashes at the end of
  // dest are cut first, so the first three rows agree in identity and hash; the double slash is
  // the separator followed by the slash that dest starts with. Port 2222 alone changes the hash.
  // Characters are replaced in the file name but not in the identity, so 'my box/2' stays whole in
  // the one and becomes my_box_2 in the other.
  const NameCase cases[] = {
      {"example", make_target("laptop", Backend::ssh, "192.168.1.50", 22, "/srv/backups/"),
       "Ssh/192.168.1.50/22//srv/backups/laptop", "skarvel-laptop-705d8d443084ef34.lock"},
      {"dest without slash and host with blanks",
       make_target("laptop", Backend::ssh, " 192.168.1.50\t", 22, "/srv/backups"),
       "Ssh/192.168.1.50/22//srv/backups/laptop", "skarvel-laptop-705d8d443084ef34.lock"},
      {"many trailing slashes",
       make_target("laptop", Backend::ssh, "192.168.1.50", 22, "/srv/backups///"),
       "Ssh/192.168.1.50/22//srv/backups/laptop", "skarvel-laptop-705d8d443084ef34.lock"},
      {"other port", make_target("laptop", Backend::ssh, "192.168.1.50", 2222, "/srv/backups"),
       "Ssh/192.168.1.50/2222//srv/backups/laptop", "skarvel-laptop-aac5d477920a5508.lock"},
      {"space and slash in name", make_target("my box/2", Backend::ssh, "nas", 22, "/srv/backups"),
       "Ssh/nas/22//srv/backups/my box/2", "skarvel-my_box_2-556ae9254c696e53.lock"},
      {"non-ASCII letter", make_target("bäckup", Backend::rclone, "", 22, "b2:bucket/"),
       "Rclone//22/b2:bucket/bäckup", "skarvel-b_ckup-1f3865b31ff557f6.lock"},
      {"ftp", make_target("ftp", Backend::ftp, "ftp.example.org", 21, "/backup"),
       "Ftp/ftp.example.org/21//backup/ftp", "skarvel-ftp-611769f546a1b589.lock"},
      {"local", make_target("usb", Backend::local, "", 22, "/media/usb/"),
       "Local//22//media/usb/usb", "skarvel-usb-54f048a57534a6cc.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(identity(c.target), c.identity);
    EXPECT_EQ(file_name(c.target), c.file);
  }
}

// One underscore replaces one character, not one byte: the two letters of "日本" take six bytes in
// UTF-8 and give two, the emoji takes four and gives one. A stray byte such as 0xff counts as one
// character.
TEST(LockName, SanitizeKeepsOnlyPortableCharacters) {
  EXPECT_EQ(sanitize_name("a-Z_9.x"), "a-Z_9.x");
  EXPECT_EQ(sanitize_name("my box/2"), "my_box_2");
  EXPECT_EQ(sanitize_name("日本"), "__");
  EXPECT_EQ(sanitize_name("x🙂y"), "x_y");
  EXPECT_EQ(sanitize_name("a\xffz"), "a_z");
}

struct DirCase {
  const char* label;
  const char* home; // below the test's directory, except for nullptr (unset) and "" (empty)
  const char* userprofile;
  const char* tmpdir;
  std::string expected; // the directory the lock file appears in, likewise
};

// Each variable names its own directory, so where the lock file appears tells which one won.
TEST(LockDirectory, FollowsHomeThenUserprofileThenTmp) {
  const test::TempDir root;
  std::filesystem::create_directories(root / "t");
  // An empty variable counts as unset, which rows two and four check. HOME and USERPROFILE get
  // .cache/skarvel added; TMPDIR and the last resort /tmp are used directly.
  const DirCase cases[] = {
      {"home", "h", "u", "t", "h/.cache/skarvel"},
      {"empty home", "", "u", "t", "u/.cache/skarvel"},
      {"userprofile", nullptr, "u", "t", "u/.cache/skarvel"},
      {"tmpdir", nullptr, "", "t", "t"},
      {"nothing set", nullptr, nullptr, nullptr, "/tmp"},
  };
  // The last row locks in the real /tmp, so the process id keeps test runs at the same time off
  // each other's file.
  const Target target =
      make_target(fmt::format("directory-{}", ::getpid()), Backend::ssh, "h", 22, "/d");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto below = [&root](const char* value) -> std::optional<std::string> {
      if (value == nullptr) {
        return std::nullopt;
      }
      return *value == '\0' || *value == '/' ? value : (root / value).string();
    };
    test::ScopedEnv env;
    env.set("HOME", below(c.home))
        .set("USERPROFILE", below(c.userprofile))
        .set("TMPDIR", below(c.tmpdir));
    const auto file = std::filesystem::path(*below(c.expected.c_str())) / file_name(target);
    {
      auto held = acquire(target);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    }
    std::filesystem::remove(file);
  }
}

// A private HOME, so the lock files of these tests never meet those of a real user.
class LockAcquire : public ::testing::Test {
protected:
  LockAcquire() { m_env.set("HOME", m_home.path().string()); }

  std::filesystem::path lock_dir() const { return m_home.path() / ".cache" / "skarvel"; }

  test::TempDir m_home;
  test::ScopedEnv m_env;
  Target m_target = make_target("laptop", Backend::ssh, "192.168.1.50", 22, "/srv/backups/");
};

TEST_F(LockAcquire, CreatesPrivateDirectoryAndEmptyFile) {
  {
    auto held = acquire(m_target);
    ASSERT_TRUE(held) << held.error().message();
  }
  const auto file = lock_dir() / "skarvel-laptop-705d8d443084ef34.lock";
  EXPECT_EQ(test::mode_of(lock_dir()), 0700U);
  EXPECT_EQ(test::mode_of(file), 0600U);
  EXPECT_EQ(std::filesystem::file_size(file), 0U);
  // Released by scope, so it can be taken again; the file stays.
  auto again = acquire(m_target);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_TRUE(std::filesystem::exists(file));
}

// A POSIX record lock belongs to the process and would let the second acquire through; this asks
// for a lock that two opens of one file contend for, as flock gives.
TEST_F(LockAcquire, SecondOpenInSameProcessIsBusy) {
  auto first = acquire(m_target);
  ASSERT_TRUE(first);
  // Same five values under another configuration: the same lock.
  Target twin = make_target("laptop", Backend::ssh, "192.168.1.50 ", 22, "/srv/backups");
  auto second = acquire(twin);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), busy_laptop);
  // A different port is a different lock.
  twin.port = 2222;
  EXPECT_TRUE(acquire(twin));
}

// Holds the lock in a child process until `release` is closed; returns the child's pid once
// the lock is held.
pid_t hold_in_child(const Target& target, int& release_fd) {
  // The child's one-byte verdict comes back through ready. Nothing is written to release: closing
  // its write end is the signal, which also comes by itself when the parent dies.
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) {
    return -1;
  }
  // If fork fails, the code goes on as the parent: once the write end is closed no writer is left,
  // read returns 0 and the caller gets -1.
  const pid_t pid = ::fork();
  // The child closes its copy of the write end of release; if it kept that, its own read would
  // never see the end of the pipe.
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto held = acquire(target);
    const char status = held ? 'y' : 'n';
    (void)::write(ready[1], &status, 1);
    // Blocks until the parent closes release. _exit then skips destructors and exit handlers of
    // the forked copy, and the kernel drops the lock.
    char byte = 0;
    (void)::read(release[0], &byte, 1);
    ::_exit(held ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char status = 0;
  const bool ok = ::read(ready[0], &status, 1) == 1 && status == 'y';
  ::close(ready[0]);
  release_fd = release[1];
  return ok ? pid : -1;
}

TEST_F(LockAcquire, OtherProcessGetsBusyAtOnceUntilReleased) {
  int release_fd = -1;
  const pid_t child = hold_in_child(m_target, release_fd);
  ASSERT_GT(child, 0);

  // A busy lock must be refused, not waited for: the child holds it until the close below, so a
  // blocking acquire would hang.
  const auto start = std::chrono::steady_clock::now();
  auto busy = acquire(m_target);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), busy_laptop);
  EXPECT_LT(waited, std::chrono::milliseconds(500));

  ::close(release_fd);
  int status = 0;
  // The lock is gone once the child is reaped; an acquire right after the close would race with
  // the child's exit. Exit code 0 says it had the lock.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(acquire(m_target));
}

// The probe sees a lock another process holds, and does not take it itself: a run may start
// while the window probes.
TEST_F(LockAcquire, HeldProbeSeesOtherHolderWithoutTakingTheLock) {
  // The Result says whether the probe worked, the bool inside it whether the lock is held. With no
  // lock file yet that is a plain no, not an error.
  auto none = held(m_target);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none) << "no lock file yet";

  int release_fd = -1;
  const pid_t child = hold_in_child(m_target, release_fd);
  ASSERT_GT(child, 0);
  auto busy = held(m_target);
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_TRUE(*busy);
  ::close(release_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto free = held(m_target);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_FALSE(*free);
  {
    auto ours = acquire(m_target);
    ASSERT_TRUE(ours) << ours.error().message();
    auto probed = held(m_target);
    ASSERT_TRUE(probed && *probed);
    EXPECT_FALSE(acquire(m_target)) << "the probe must leave our lock as it was";
  }
  auto after = held(m_target);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(LockProbe, ListsOnlyHeldLocksOfThatFile) {
  // The form of /proc/locks: the device comes as major:minor in hex, followed by the inode in
  // decimal. An arrow marks a process that waits for a lock and holds nothing.
  const std::string locks = "1: FLOCK  ADVISORY  WRITE 4711 fe:00:131090 0 EOF\n"
                            "1: -> FLOCK  ADVISORY  WRITE 4712 08:02:77 0 EOF\n"
                            "2: POSIX  ADVISORY  READ 99 103:05:1234 0 EOF\n";
  // 13109 is the start of 131090, so the inode must match to its end and not as a piece of text.
  // 8:2:77 appears just on the waiting line. 0x103 has a major of three digits, and its POSIX lock
  // counts as well.
  const struct {
    unsigned major, minor;
    std::uint64_t inode;
    bool listed;
  } cases[] = {
      {0xfe, 0, 131090, true},  {0xfe, 0, 13109, false},
      {0xfe, 1, 131090, false}, {8, 2, 77, false}, // only waited for
      {0x103, 5, 1234, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:x}:{:x}:{}", c.major, c.minor, c.inode));
    EXPECT_EQ(lists_lock(locks, c.major, c.minor, c.inode), c.listed);
  }
}

TEST_F(LockAcquire, KilledHolderLeavesNoStaleLock) {
  int release_fd = -1;
  const pid_t child = hold_in_child(m_target, release_fd);
  ASSERT_GT(child, 0);
  ASSERT_FALSE(acquire(m_target));
  ::kill(child, SIGKILL);
  // kill can return before the process is gone, so waitpid comes before the next acquire.
  // release_fd stays open until then, so the child ends by the signal and not by the closed pipe.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(release_fd);
  EXPECT_TRUE(acquire(m_target));
}

TEST_F(LockAcquire, PlantedSymlinkIsNotFollowed) {
  std::filesystem::create_directories(lock_dir());
  const auto victim = m_home.path() / "victim";
  test::write_file(victim, "keep me");
  const auto file = lock_dir() / file_name(m_target);
  std::filesystem::create_symlink(victim, file);
  auto held = acquire(m_target);
  ASSERT_FALSE(held);
  // The text after the last colon is the system's for ELOOP, which open gives under O_NOFOLLOW
  // when the path ends in a link.
  EXPECT_EQ(held.error().message(),
            "could not open lock file " + file.string() + ": Too many levels of symbolic links");
  EXPECT_EQ(test::read_file(victim), "keep me");
}

// The note of a clean destination is private, taken once, and only for the destination it
// was written for; a planted link or a note of another destination counts for nothing and is
// gone after.
TEST_F(LockAcquire, CleanNoteIsTakenOnceForItsOwnDestination) {
  const auto held = acquire(m_target);
  ASSERT_TRUE(held) << held.error().message();
  const auto note = lock_dir() / "skarvel-laptop-705d8d443084ef34.clean";
  EXPECT_FALSE(take_clean(m_target, "backup@nas\n22\n/srv/backups/laptop\n"));

  mark_clean(m_target, "backup@nas\n22\n/srv/backups/laptop\n");
  EXPECT_EQ(test::mode_of(note), 0600U);
  EXPECT_EQ(test::entries_of(lock_dir()),
            (std::vector<std::string>{"skarvel-laptop-705d8d443084ef34.clean",
                                      "skarvel-laptop-705d8d443084ef34.lock"}));
  EXPECT_TRUE(take_clean(m_target, "backup@nas\n22\n/srv/backups/laptop\n"));
  EXPECT_FALSE(std::filesystem::exists(note));
  EXPECT_FALSE(take_clean(m_target, "backup@nas\n22\n/srv/backups/laptop\n"));

  mark_clean(m_target, "other@nas\n22\n/srv/backups/laptop\n");
  EXPECT_FALSE(take_clean(m_target, "backup@nas\n22\n/srv/backups/laptop\n"));
  EXPECT_FALSE(std::filesystem::exists(note));

  const auto victim = m_home.path() / "victim";
  // The linked file holds the very text that is asked for, so the refusal can come from the link
  // alone.
  test::write_file(victim, "backup@nas\n22\n/srv/backups/laptop\n");
  std::filesystem::create_symlink(victim, note);
  EXPECT_FALSE(take_clean(m_target, "backup@nas\n22\n/srv/backups/laptop\n"));
  EXPECT_EQ(test::read_file(victim), "backup@nas\n22\n/srv/backups/laptop\n");
}

// A name longer than a file name may be: the readable part is cut, the hash still tells two
// such targets apart, and each locks for real.
TEST_F(LockAcquire, VeryLongTargetNamesStillLockApart) {
  // Both names are 302 bytes long and differ in the last one, which is lost when the name is cut
  // to fit 255; the hash has to tell them apart.
  Target first = m_target;
  first.name = std::string(300, 'a') + "-1";
  Target second = m_target;
  second.name = std::string(300, 'a') + "-2";
  EXPECT_LE(file_name(first).size(), 255U);
  EXPECT_NE(file_name(first), file_name(second));
  const auto held_first = acquire(first);
  ASSERT_TRUE(held_first) << held_first.error().message();
  const auto held_second = acquire(second);
  ASSERT_TRUE(held_second) << held_second.error().message();
  // The first is really held: a second lock on it is refused as busy.
  const auto again = acquire(first);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("is busy"), std::string::npos) << again.error().message();
}

// Other users share /tmp, so the 0700 of a private lock folder must not be put on it; its mode is
// compared before and after.
TEST(LockAcquireFallback, LocksDirectlyInTmpAndLeavesItsModeAlone) {
  test::ScopedEnv env;
  env.unset("HOME");
  env.unset("USERPROFILE");
  env.unset("TMPDIR");
  struct stat before {};
  ASSERT_EQ(::stat("/tmp", &before), 0);
  const Target target =
      make_target(fmt::format("fallback-{}", ::getpid()), Backend::ssh, "h", 22, "/d");
  const auto expected = std::filesystem::path("/tmp") / file_name(target);
  {
    auto held = acquire(target);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(std::filesystem::is_regular_file(expected));
  }
  struct stat after {};
  ASSERT_EQ(::stat("/tmp", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  std::filesystem::remove(expected);
}

} // namespace
} // namespace skarvel::lock
