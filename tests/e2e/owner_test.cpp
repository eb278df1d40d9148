// Two machines set up from the same example share one destination: the same target name and
// `dest`. Each "machine" is a HOME and a configuration of its own, and its own /etc/machine-id
// bound over the real one in a private mount namespace of the binary. The first to back up owns
// the snapshot root; the other is refused before it writes anything, until it adopts the root.
// Against a private sshd, a tmpfs disk and an encrypted target on `rclone serve webdav`.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/owner.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::Where;

using Kind = test::Destination;

// Every file and folder below `dir`, files with their bytes: what a refused command must leave.
std::map<std::string, std::string> everything_in(const fs::path& dir) {
  std::map<std::string, std::string> found = test::tree_of(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory()) {
      found[fs::relative(it->path(), dir).string() + "/"] = "";
    }
  }
  return found;
}

class Owner : public testing::TestWithParam<Kind> {
protected:
  struct Machine {
    std::string id;
    fs::path dir;
  };

  void SetUp() override {
    m_backend = std::make_unique<test::BackendTarget>(GetParam().where, m_dir.path(), m_env);
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    m_target = m_backend->target();
    if (GetParam().where == Where::local) {
      m_drive = std::make_unique<test::Disk>(m_dir / "disk", "16m");
      SKARVEL_REQUIRE_SERVICE(m_drive->ok(), m_drive->error());
    }
    if (GetParam().encrypted) {
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      m_target.crypt_salt = "env:SKARVEL_TEST_CRYPT_SALT";
    }
    m_target.retention = Retention{.keep_last = 1};
    for (Machine* machine : {&m_a, &m_b}) {
      test::write_file(machine->dir / "machine-id", machine->id + "\n");
      test::write_file(machine->dir / "home" / "Documents" / "report.txt",
                       fmt::format("written on {}\n", machine->id));
      Target t = m_target;
      t.sources = {(machine->dir / "home" / "Documents").string()};
      Config config;
      config.targets = {t};
      ASSERT_TRUE(config.save(machine->dir / "skarvel.toml"));
    }
  }

  // `skarvel -c {its config} {args}` on `machine`.
  process::Exit on(const Machine& machine, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", (machine.dir / "skarvel.toml").string()});
    return test::run_skarvel({.args = args,
                              .cwd = machine.dir,
                              .env = {{"HOME", (machine.dir / "home").string()}},
                              .input = "",
                              .machine_id = machine.dir / "machine-id"});
  }

  fs::path storage() const { return m_backend->storage(); }
  std::string root() const { return snapshot::snapshot_root(m_target); }

  std::string refusal() const {
    return fmt::format("target '{0}': {1} holds the snapshots of '{2}' — give this target a name "
                       "of its own on this machine, or run `skarvel adopt -t {0}` if this "
                       "machine replaces that one",
                       m_target.name, root(), test::host_name());
  }

  std::string owner_text(const Machine& machine) const {
    return owner::render({.machine = owner::hashed(machine.id), .host = test::host_name()});
  }

  test::TempDir m_dir;
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::unique_ptr<test::Disk> m_drive;
  std::unique_ptr<test::BackendTarget> m_backend;
  Target m_target;
  Machine m_a{"0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a", m_dir / "machine-a"};
  Machine m_b{"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", m_dir / "machine-b"};
};

TEST_P(Owner, AnotherMachineIsRefusedUntilItAdoptsTheRoot) {
  const auto first = on(m_a, {"run"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  const fs::path plain_owner = storage() / m_target.name / std::string(owner::file_name);
  if (GetParam().encrypted) {
    // Through the crypt remote: its name is not to be seen at the destination.
    for (const auto& [path, bytes] : everything_in(storage())) {
      EXPECT_EQ(path.find(owner::file_name), std::string::npos) << path;
    }
  } else {
    EXPECT_EQ(test::read_file(plain_owner), owner_text(m_a));
  }
  const auto listed = on(m_a, {"list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(lines_of(listed.out).size(), 4U) << listed.out;
  EXPECT_EQ(listed.out.find(owner::file_name), std::string::npos) << listed.out;
  test::next_second();

  // The second machine: its run and its prune fail before they write anything, and so does an
  // adoption that nobody confirmed.
  const auto before = everything_in(storage());
  const auto refused = on(m_b, {"run"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.err.find("  " + refusal() + "\n"), std::string::npos) << refused.err;
  const auto pruned = on(m_b, {"prune"});
  EXPECT_EQ(pruned.code, 1) << pruned.out;
  EXPECT_NE(pruned.err.find("  " + refusal() + "\n"), std::string::npos) << pruned.err;
  const auto unconfirmed = on(m_b, {"adopt", "-t", m_target.name});
  EXPECT_EQ(unconfirmed.code, 1);
  EXPECT_EQ(unconfirmed.err,
            "error: adopt needs a confirmation: run it on a terminal, or add --yes\n");
  // Reading is never refused.
  const auto read = on(m_b, {"list"});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(everything_in(storage()), before);

  const auto adopted = on(m_b, {"adopt", "-t", m_target.name, "--yes"});
  ASSERT_EQ(adopted.code, 0) << adopted.out << adopted.err;
  const std::string snapshot = lines_of(listed.out).at(1).substr(2);
  EXPECT_EQ(lines_of(adopted.out),
            (std::vector<std::string>{
                fmt::format("{} holds 1 snapshot(s) of '{}', the newest {}", root(),
                            test::host_name(), snapshot),
                fmt::format("this machine ('{}') owns {} now", test::host_name(), root())}));
  // Only the owner file changed: that is where it is kept, encrypted or not.
  const auto after = everything_in(storage());
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : after) {
    if (!before.contains(path) || before.at(path) != bytes) {
      changed.push_back(path);
    }
  }
  ASSERT_EQ(changed.size(), 1U) << fmt::format("{}", fmt::join(changed, " "));
  const fs::path owner_file = storage() / changed.front();
  if (!GetParam().encrypted) {
    EXPECT_EQ(owner_file, plain_owner);
    EXPECT_EQ(test::read_file(owner_file), owner_text(m_b));
  }
  const auto again = on(m_b, {"adopt", "-t", m_target.name, "--yes"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(lines_of(again.out),
            std::vector<std::string>{
                fmt::format("{} belongs to this machine already — nothing to change", root())});

  // The new owner backs up (and prunes the old machine's snapshot, as its policy says); the old
  // one is refused now.
  const auto taken_over = on(m_b, {"run"});
  ASSERT_EQ(taken_over.code, 0) << taken_over.out << taken_over.err;
  test::next_second();
  const auto old_machine = on(m_a, {"run"});
  EXPECT_EQ(old_machine.code, 1) << old_machine.out;
  EXPECT_NE(old_machine.err.find("  " + refusal() + "\n"), std::string::npos) << old_machine.err;

  // A root from before there were owner files gets one at its next backup, of the machine that
  // makes it.
  if (GetParam().where == Where::webdav) {
    // Through the server, whose own listing would not see a file removed beneath it.
    const auto removed = process::run(process::captured(
        "rclone", {"deletefile", fmt::format("{}:{}", m_target.host, changed.front())}));
    ASSERT_TRUE(removed && removed->code == 0) << (removed ? removed->err : "");
  } else {
    fs::remove(owner_file);
  }
  const auto unowned = on(m_a, {"run"});
  ASSERT_EQ(unowned.code, 0) << unowned.out << unowned.err;
  ASSERT_TRUE(fs::exists(owner_file));
  if (!GetParam().encrypted) {
    EXPECT_EQ(test::read_file(owner_file), owner_text(m_a));
  }
  test::next_second();
  const auto refused_again = on(m_b, {"run"});
  EXPECT_EQ(refused_again.code, 1) << refused_again.out;
}

INSTANTIATE_TEST_SUITE_P(Targets, Owner,
                         testing::Values(Kind{"ssh", Where::ssh}, Kind{"local", Where::local},
                                         Kind{"encrypted_webdav", Where::webdav, true}),
                         [](const testing::TestParamInfo<Kind>& param) {
                           return param.param.name;
                         });

} // namespace
} // namespace skarvel
