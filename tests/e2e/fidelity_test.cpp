// Whether a backup and its restore keep a tree as it was, with the built binary and the real
// rsync: to a folder of this machine, over SSH (a private sshd on loopback) and into
// copy-on-write subvolumes on a btrfs loop disk. The tree has a 100 MiB file with 4 KiB of data
// and holes around it, three names of one file, a symbolic link, a named pipe, odd modes, an
// owner that is not root, nanosecond times, user extended attributes and ACLs; source, snapshot
// and restored tree are compared entry by entry. Then the names of one file that part ways on
// btrfs, where rsync would otherwise write into the file all of them share.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

constexpr off_t sparse_size = 100 * 1024 * 1024;
constexpr off_t data_at = 50 * 1024 * 1024;
constexpr std::size_t data_size = 4096;
// "About 4 KiB": whatever the file system rounds to, far below the 100 MiB of a filled file.
constexpr std::uint64_t small_allocation = 1024 * 1024;

const std::string sparse_name = "disk.img";
const std::vector<std::string> link_group = {"linked", "sub/linked-too", "sub/deeper/linked-3"};

// The file's data extents (SEEK_DATA to SEEK_HOLE), each as "{offset}+{length}:{hash}", so that
// a 100 MiB file that lost its holes shows as one long extent, not as its bytes.
std::string extents_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "(unreadable)";
  }
  std::string shown;
  off_t at = 0;
  while (true) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      break;
    }
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    std::string bytes(static_cast<std::size_t>(hole - data), '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), data);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    shown += fmt::format("{}+{}:{:x} ", data, hole - data, std::hash<std::string>{}(bytes));
    at = hole;
  }
  ::close(fd);
  return shown;
}

// Every extended attribute of `path` (not through a link), ACLs included
// (system.posix_acl_access, system.posix_acl_default), with its value in hex.
std::string xattrs_of(const fs::path& path) {
  std::string names(4096, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0) {
    return fmt::format("(llistxattr: errno {})", errno);
  }
  std::set<std::string> sorted;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string name(names.c_str() + at);
    sorted.insert(name);
    at += name.size() + 1;
  }
  std::string shown;
  for (const auto& name : sorted) {
    std::string value(4096, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    std::string hex;
    for (const unsigned char c : value) {
      hex += fmt::format("{:02x}", c);
    }
    shown += fmt::format("{}={} ", name, hex);
  }
  return shown;
}

// One line per entry below `root` (and `root` itself as "."): type, mode, owner, modification
// time to the nanosecond, the link's target or the file's data extents, extended attributes.
std::map<std::string, std::string> entries_under(const fs::path& root) {
  std::map<std::string, std::string> entries;
  const auto describe = [&](const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      entries[name] = "(missing)";
      return;
    }
    std::string what;
    if (S_ISREG(st.st_mode)) {
      what = fmt::format("file {} {}", st.st_size, extents_of(path));
    } else if (S_ISDIR(st.st_mode)) {
      what = "folder";
    } else if (S_ISLNK(st.st_mode)) {
      what = "link to " + fs::read_symlink(path).string();
    } else if (S_ISFIFO(st.st_mode)) {
      what = "pipe";
    } else {
      what = fmt::format("other {:o}", st.st_mode & S_IFMT);
    }
    entries[name] =
        fmt::format("{} mode {:04o} owner {}:{} mtime {}.{:09} xattrs {}", what, st.st_mode & 07777,
                    st.st_uid, st.st_gid, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, xattrs_of(path));
  };
  describe(root, ".");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    describe(it->path(), it->path().lexically_relative(root).string());
  }
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  return entries;
}

// The names below `root` of each file that has more than one there, grouped by inode.
std::set<std::set<std::string>> link_groups(const fs::path& root) {
  std::map<ino_t, std::set<std::string>> by_inode;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      by_inode[st.st_ino].insert(it->path().lexically_relative(root).string());
    }
  }
  std::set<std::set<std::string>> groups;
  for (const auto& [inode, names] : by_inode) {
    if (names.size() > 1) {
      groups.insert(names);
    }
  }
  return groups;
}

// The bytes the file system gave `path`.
std::uint64_t allocated(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512
                                         : UINT64_MAX;
}

void set_time(const fs::path& path, std::time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void run_tool(const std::string& tool, const std::vector<std::string>& args) {
  const auto exit = process::run(process::captured(tool, args));
  ASSERT_TRUE(exit) << tool << ": " << exit.error().message();
  ASSERT_EQ(exit->code, 0) << tool << ": " << exit->err;
}

// A `run` in a second of its own that must succeed; the name of its snapshot.
std::string good_run(const test::RunEnv& env) {
  test::next_second();
  const auto run = env.skarvel({"run"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  return test::snapshot_of(run.out);
}

// Where the snapshots go.
enum class Kind { local, ssh, btrfs };

struct Case {
  std::string name;
  Kind kind;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Fidelity : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_owner.ok(), m_owner.error());
    switch (GetParam().kind) {
    case Kind::local:
      // A folder of the system disk, made a destination by creating its target folder.
      fs::create_directories(m_env.dir() / "disk" / "usb");
      m_target = test::local_target("usb", m_env.dir() / "disk", m_src);
      m_storage = m_env.dir() / "disk";
      break;
    case Kind::ssh: {
      test::Sshd& sshd = test::shared_sshd();
      SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
      m_storage = m_env.dir() / "backups";
      m_target = sshd.target("laptop", m_storage.string());
      m_target.sources = {m_src.string()};
      break;
    }
    case Kind::btrfs:
      m_disk.emplace(m_env.dir() / "disk", test::Disk::Kind::btrfs);
      SKARVEL_REQUIRE_SERVICE(m_disk->ok(), m_disk->error());
      m_target = test::local_target("box", m_disk->path(), m_src);
      m_target.snapshots = Snapshots::btrfs;
      m_storage = m_disk->path();
      break;
    }
    m_target.hard_links = true;
    m_env.save({m_target});
  }

  // The tree of every kind of entry rsync can keep.
  void make_tree() {
    const std::string owner = m_owner.name();
    test::write_file(m_src / "notes.txt", "plain words\n");
    test::write_file(m_src / link_group[0], "one file, three names\n");
    for (std::size_t i = 1; i < link_group.size(); ++i) {
      fs::create_directories((m_src / link_group[i]).parent_path());
      fs::create_hard_link(m_src / link_group[0], m_src / link_group[i]);
    }
    {
      const int fd = ::open((m_src / sparse_name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, sparse_size), 0);
      const std::string data = test::incompressible(data_size);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), data_at), static_cast<ssize_t>(data.size()));
      ::close(fd);
    }
    ASSERT_LE(allocated(m_src / sparse_name), small_allocation) << "the source is not sparse";
    ASSERT_EQ(::symlink("notes.txt", (m_src / "link").c_str()), 0);
    ASSERT_EQ(::symlink("../nowhere", (m_src / "sub/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((m_src / "pipe").c_str(), 0640), 0);
    fs::create_directories(m_src / "shared");
    fs::create_directories(m_src / "private");

    // Modes beyond the usual ones, an owner who is not root (on a link and a pipe too).
    ASSERT_EQ(::chmod((m_src / "notes.txt").c_str(), 04751), 0);
    ASSERT_EQ(::chmod((m_src / "shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((m_src / "private").c_str(), 02710), 0);
    run_tool("chown",
             {"-h", owner + ":" + owner, (m_src / "notes.txt").string(), (m_src / "link").string(),
              (m_src / "pipe").string(), (m_src / "private").string()});
    ASSERT_EQ(::chmod((m_src / "notes.txt").c_str(), 04751), 0); // chown clears set-user-id

    // Extended attributes, an access ACL naming the owner, a default ACL on a folder.
    const std::string value = "blue\n\x01\xff";
    ASSERT_EQ(
        ::setxattr((m_src / "notes.txt").c_str(), "user.colour", value.data(), value.size(), 0), 0)
        << "user extended attributes: errno " << errno;
    ASSERT_EQ(::setxattr((m_src / "shared").c_str(), "user.purpose", "share", 5, 0), 0);
    ASSERT_EQ(::setxattr((m_src / link_group[0]).c_str(), "user.one", "1", 1, 0), 0);
    run_tool("setfacl",
             {"-m", fmt::format("u:{}:rw,m::rwx", owner), (m_src / "notes.txt").string()});
    run_tool("setfacl", {"-d", "-m", fmt::format("u:{}:rx", owner), (m_src / "shared").string()});
    const auto described = entries_under(m_src);
    for (const auto& [name, attribute] : {std::pair{"notes.txt", "user.colour="},
                                          {"notes.txt", "system.posix_acl_access="},
                                          {"shared", "user.purpose="},
                                          {"shared", "system.posix_acl_default="}}) {
      ASSERT_NE(described.at(name).find(attribute), std::string::npos) << described.at(name);
    }

    // Times to the nanosecond, folders last (making entries in them changes theirs).
    std::time_t when = 1'600'000'000;
    for (const char* name : {"notes.txt", "linked", "disk.img", "link", "sub/dangling", "pipe",
                             "sub/deeper", "sub", "shared", "private", "."}) {
      set_time(m_src / name, when, 123'456'789 + (when % 1000));
      when += 86'400 + 7;
    }
  }

  // Checks `tree` against the source: every entry alike, the three names one file, and the
  // sparse file a few blocks.
  void same_as_source(const fs::path& tree, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(entries_under(tree), entries_under(m_src));
    EXPECT_EQ(link_groups(tree), link_groups(m_src));
    EXPECT_LE(allocated(tree / sparse_name), small_allocation)
        << what << " holds the 100 MiB file with 4 KiB of data in " << allocated(tree / sparse_name)
        << " bytes";
  }

  test::RunEnv m_env;
  test::ThrowawayUser m_owner;
  fs::path m_src = m_env.dir() / "Documents";
  std::optional<test::Disk> m_disk;
  Target m_target;
  fs::path m_storage;
};

TEST_P(Fidelity, BackupAndRestoreKeepEveryKindOfEntryAndHoles) {
  make_tree();
  if (HasFatalFailure()) {
    return;
  }
  const std::set<std::string> group(link_group.begin(), link_group.end());
  ASSERT_EQ(link_groups(m_src), std::set<std::set<std::string>>{group});

  const std::string first = good_run(m_env);
  ASSERT_FALSE(first.empty());
  same_as_source(m_storage / m_target.name / first / "Documents", "the first snapshot");
  // The next snapshot is made from the first one: linked to it, or a subvolume snapshot of it.
  const std::string second = good_run(m_env);
  ASSERT_FALSE(second.empty());
  same_as_source(m_storage / m_target.name / second / "Documents", "the second snapshot");

  const fs::path back = m_env.dir() / "back";
  const auto restored = m_env.skarvel({"restore", "-t", m_target.name, "--to", back.string()});
  ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
  same_as_source(back / "Documents", "the restored tree");

  // One path of the snapshot restores as sparse as the whole.
  const fs::path part = m_env.dir() / "part";
  const auto one = m_env.skarvel({"restore", "-t", m_target.name, "-s", first, "--path",
                                  "Documents/" + sparse_name, "--to", part.string()});
  ASSERT_EQ(one.code, 0) << one.out << one.err;
  EXPECT_EQ(extents_of(part / "Documents" / sparse_name), extents_of(m_src / sparse_name));
  EXPECT_LE(allocated(part / "Documents" / sparse_name), small_allocation);
}

INSTANTIATE_TEST_SUITE_P(Destinations, Fidelity,
                         ::testing::Values(Case{"local", Kind::local}, Case{"ssh", Kind::ssh},
                                           Case{"btrfs", Kind::btrfs}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

// On btrfs every snapshot starts as a copy of the previous one, whose names of one file are
// still one file there. When one of them becomes a file of its own in the sources, its new data
// must reach that name alone — also once the target no longer keeps hard links.
// The destination's btrfs folder is this machine's own disk, or the same reached over SSH.
class FidelityBtrfsLinks : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(m_disk.ok(), m_disk.error());
    test::write_file(m_src / "a", "shared by three\n");
    fs::create_directories(m_src / "sub");
    fs::create_hard_link(m_src / "a", m_src / "sub/b");
    fs::create_hard_link(m_src / "a", m_src / "c");
    save(true);
  }

  void save(bool hard_links) {
    Target t = test::local_target("box", m_disk.path(), m_src);
    if (GetParam()) {
      test::Sshd& sshd = test::shared_sshd();
      SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
      t = sshd.target("box", m_disk.path().string());
      t.sources = {m_src.string()};
    }
    t.snapshots = Snapshots::btrfs;
    t.hard_links = hard_links;
    m_env.save({t});
  }

  // Gives `name` a file of its own in the sources.
  void part_ways(const std::string& name, const std::string& content) {
    fs::remove(m_src / name);
    test::write_file(m_src / name, content);
  }

  std::map<std::string, std::string> contents(const std::string& snap) const {
    return test::tree_of(m_disk.path() / "box" / snap / "src");
  }

  test::RunEnv m_env;
  test::Disk m_disk{m_env.dir() / "disk", test::Disk::Kind::btrfs};
  fs::path m_src = m_env.dir() / "src";
};

TEST_P(FidelityBtrfsLinks, ANameThatLeavesItsFileChangesOnlyItself) {
  const std::string first = good_run(m_env);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(link_groups(m_disk.path() / "box" / first / "src"),
            (std::set<std::set<std::string>>{{"a", "c", "sub/b"}}));

  part_ways("c", "on its own\n");
  const std::string second = good_run(m_env);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(contents(second), (std::map<std::string, std::string>{{"a", "shared by three\n"},
                                                                  {"c", "on its own\n"},
                                                                  {"sub/b", "shared by three\n"}}));
  EXPECT_EQ(link_groups(m_disk.path() / "box" / second / "src"),
            (std::set<std::set<std::string>>{{"a", "sub/b"}}));

  // Without hard links kept, the snapshot it starts from still holds a and sub/b as one file.
  save(false);
  part_ways("sub/b", "b apart\n");
  const std::string third = good_run(m_env);
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(contents(third),
            (std::map<std::string, std::string>{
                {"a", "shared by three\n"}, {"c", "on its own\n"}, {"sub/b", "b apart\n"}}));
  // The earlier snapshots stay as they were made.
  EXPECT_EQ(contents(first), (std::map<std::string, std::string>{{"a", "shared by three\n"},
                                                                 {"c", "shared by three\n"},
                                                                 {"sub/b", "shared by three\n"}}));
}

INSTANTIATE_TEST_SUITE_P(Destinations, FidelityBtrfsLinks, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "ssh" : "local"; });

} // namespace
} // namespace skarvel
