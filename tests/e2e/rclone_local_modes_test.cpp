// Who can read a backup that an rclone target with `host = ""` writes to a local path: the built
// binary with the real rclone, which stores every file 0644 and every folder 0755 whatever the
// modes of the sources.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The folders that rclone writes into are private from the first backup on, so a 0600 source
// file is no longer open to every user of a shared disk; a `dest` that exists keeps its mode,
// and an encrypted target shows no folder with its name in the clear.
TEST(RcloneLocalModes, TheTargetsFolderIsPrivate) {
  struct Case {
    const char* name;
    bool encrypted;
    bool dest_exists;
    fs::path private_folder; // under `dest`; "" for `dest` itself
  };
  const Case cases[] = {
      {"plain, into a folder that exists", false, true, "box"},
      {"plain, into a folder it makes", false, false, "box"},
      {"encrypted, into a folder it makes", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunEnv env;
    const fs::path src = env.dir() / "src";
    test::write_file(src / "secret.txt", "my diary\n");
    fs::permissions(src / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path dest = env.dir() / "shared" / "backups";
    if (c.dest_exists) {
      fs::create_directories(dest);
      fs::permissions(dest, static_cast<fs::perms>(0755));
    }
    Target t;
    t.name = "box";
    t.backend = Backend::rclone;
    t.host = "";
    t.dest = dest.string();
    t.port = 0;
    t.sources = {src.string()};
    if (c.encrypted) {
      t.crypt_password = "correct horse battery staple";
    }
    env.save({t});

    const auto run = env.skarvel({"run"});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    const std::string name = test::snapshot_of(run.out);
    ASSERT_TRUE(snapshot::is_timestamp(name)) << run.out;

    EXPECT_EQ(test::mode_of(dest / c.private_folder), 0700U);
    if (c.dest_exists) {
      EXPECT_EQ(test::mode_of(dest), 0755U);
    } else {
      EXPECT_EQ(test::mode_of(dest.parent_path()), 0700U);
    }
    if (c.encrypted) {
      EXPECT_FALSE(fs::exists(dest / "box"));
    } else {
      EXPECT_EQ(test::read_file(dest / "box" / name / "src" / "secret.txt"), "my diary\n");
    }
  }
}

} // namespace
} // namespace skarvel
