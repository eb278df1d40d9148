/*
 * Checks which files config_file::read accepts and the exact message it gives for the ones it
 * refuses. read_error turns a result into one string, so a table row compares success and failure
 * alike, and the helpers after it rebuild expected messages from a path and a uid. The first test
 * covers type and size as whichever user runs it; the second changes owners and modes on disk
 * before a read, so it skips itself unless run as root.
 */
#include "engine/config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// A uid and gid that no account of the machine has: root can still give them to a file.
constexpr uid_t stranger = 54321;
constexpr gid_t strangers = 54321;

// Success becomes "<read>", which cannot be mistaken for a failure, as the messages of read begin
// with "could not read config".
std::string read_error(const fs::path& path) {
  const auto text = config_file::read(path);
  return text ? std::string("<read>") : text.error().message();
}

// lchown changes a link itself and not what it leads to, which the row with a stranger's link
// needs. A failed ASSERT ends just this helper; the calling test goes on.
void set_owner(const fs::path& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

void set_mode(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string owned_file(const std::string& path, uid_t uid) {
  return "could not read config: " + path + " is owned by uid " + std::to_string(uid) +
         " — only a file that you or root own is read; copy it into a file of your own";
}

std::string owned_folder(const fs::path& folder, const std::string& path, uid_t uid) {
  return "could not read config: " + folder.string() + " is owned by uid " + std::to_string(uid) +
         " — a configuration file is only read from a folder that you or root own; move " + path +
         " into one of yours";
}

// `folder` is the one refused, `path` the name given to read; for a link to a file elsewhere they
// differ.
std::string writable_folder(const fs::path& folder, const std::string& path) {
  return "could not read config: " + folder.string() +
         " can be written by others — remove their write permission (chmod go-w " +
         folder.string() + "), or move " + path + " into a folder of your own";
}

TEST(ConfigFile, OnlyARegularFileOfAtMostOneMebibyte) {
  const test::TempDir dir;
  const fs::path fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = dir / "large.toml";
  // 1048577 bytes, the smallest size that `text.size() > max_bytes` refuses.
  test::write_file(large, std::string(config_file::max_bytes + 1, '#'));
  const fs::path largest = dir / "largest.toml";
  test::write_file(largest, std::string(config_file::max_bytes, '#'));
  const fs::path link = dir / "link.toml";
  fs::create_symlink("largest.toml", link);
  const fs::path to_fifo = dir / "to-fifo.toml";
  // stat follows the link, so the type check sees the FIFO, while the message shows the link's own
  // name.
  fs::create_symlink(fifo, to_fifo);

  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {fifo, "could not read config: " + fifo.string() + ": not a regular file"},
      {to_fifo, "could not read config: " + to_fifo.string() + ": not a regular file"},
      {"/dev/zero", "could not read config: /dev/zero: not a regular file"},
      {large, "could not read config: " + large.string() + ": larger than 1 MiB"},
      {largest, "<read>"},
      {link, "<read>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(read_error(c.path), c.error);
  }
  // The size proves that the text is not cut short, which "<read>" alone would not show.
  EXPECT_EQ(config_file::read(link).value().size(), config_file::max_bytes);
}

// Owners and write permissions of the file and its folders, set as root.
TEST(ConfigFile, NobodyButTheUserOrRootCanHaveWrittenIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving files to other owners needs root";
  }
  const test::TempDir dir;
  const fs::path trusted = dir / "trusted";
  const fs::path other = dir / "other";
  const fs::path open = dir / "open";
  const fs::path sticky = dir / "sticky";
  for (const auto& folder : {trusted, other, open, sticky}) {
    fs::create_directories(folder);
  }
  set_owner(other, stranger, strangers);
  // Set after creation, since the umask takes bits out of the mode a new folder gets.
  set_mode(open, 0777);
  set_mode(sticky, 01777);
  const std::string file = (trusted / "skarvel.toml").string();
  const std::string in_other = (other / "skarvel.toml").string();
  const std::string in_open = (open / "skarvel.toml").string();
  const std::string in_sticky = (sticky / "skarvel.toml").string();
  const std::string link = (trusted / "link.toml").string();
  const std::string link_in_sticky = (sticky / "link.toml").string();
  const auto writable = [](const std::string& path) {
    return "could not read config: " + path +
           " can be written by others — remove their write permission (chmod go-w " + path + ")";
  };

  // The row with mode 0660 passes through group_of_one(0, 0), so it needs a machine where group 0
  // lists nobody but root and is no other account's primary group.
  const struct {
    const char* label;
    std::function<void()> arrange; // on top of a root-owned 0600 file in each folder
    std::string path;
    std::string error;
  } cases[] = {
      {"root's file in root's folder", [] {}, file, "<read>"},
      {"a file of another owner", [&] { set_owner(file, stranger, 0); }, file,
       owned_file(file, stranger)},
      {"a file others can write", [&] { set_mode(file, 0602); }, file, writable(file)},
      {"a file a group that is not root's alone can write",
       [&] {
         set_owner(file, 0, strangers);
         set_mode(file, 0620);
       },
       file, writable(file)},
      {"a file root's own group can write", [&] { set_mode(file, 0660); }, file, "<read>"},
      {"root's file in another owner's folder", [] {}, in_other,
       owned_folder(other, in_other, stranger)},
      {"root's file in a folder anyone can write", [] {}, in_open, writable_folder(open, in_open)},
      {"root's file in a sticky folder", [] {}, in_sticky, "<read>"},
      {"another owner's file in a sticky folder", [&] { set_owner(in_sticky, stranger, 0); },
       in_sticky, owned_file(in_sticky, stranger)},
      {"a link to a file in a folder anyone can write", [&] { fs::create_symlink(in_open, link); },
       link, writable_folder(open, link)},
      {"a link in a sticky folder that another owner can swap",
       [&] {
         // The file is root's in root's folder, but lstat gives the link's owner, 54321. The
         // sticky bit then does not count as a guard, and mode 01777 is refused for its write bit
         // for others.
         fs::create_symlink(file, link_in_sticky);
         set_owner(link_in_sticky, stranger, strangers);
       },
       link_in_sticky, writable_folder(sticky, link_in_sticky)},
      {"root's link in a sticky folder to root's file",
       [&] { fs::create_symlink(file, link_in_sticky); }, link_in_sticky, "<read>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share these files, so content, owner and mode are put back before the next row
    // changes them.
    for (const auto& path : {file, in_other, in_open, in_sticky}) {
      test::write_file(path, "notify = false\n");
      set_owner(path, 0, 0);
      set_mode(path, 0600);
    }
    // create_symlink fails on a name that exists. remove takes away the link, not its target, and
    // accepts a missing name.
    fs::remove(link);
    fs::remove(link_in_sticky);
    c.arrange();
    EXPECT_EQ(read_error(c.path), c.error);
  }
}

} // namespace
} // namespace skarvel
