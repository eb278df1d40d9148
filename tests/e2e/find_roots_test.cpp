// A user who forgot the target's name: `list` with the ad-hoc destination options and no --name
// shows the snapshot roots under `dest`, on a "new machine" (a HOME with no configuration and no
// keyring). Two targets of an old machine share the destination; on WebDAV one of them is
// encrypted, and is only named once its passphrase is given. Against a private sshd, a tmpfs disk
// and `rclone serve webdav`.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "tests/support/backend_targets.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::Where;

using Kind = test::Destination;

// Each parameter builds one kind of destination and two targets on it, saved in a configuration
// that only the old machine reads. No backup is made here, so the test can first list an empty
// destination. newest() asks the old machine what fresh() must then show on the new one.
class FindRoots : public testing::TestWithParam<Kind> {
protected:
  void SetUp() override {
    m_backend = std::make_unique<test::BackendTarget>(GetParam().where, m_dir.path(), m_env);
    SKARVEL_REQUIRE_SERVICE(m_backend->ok(), m_backend->error());
    m_target = m_backend->target();
    if (GetParam().where == Where::local) {
      m_drive = std::make_unique<test::Disk>(m_dir / "disk", "16m");
      SKARVEL_REQUIRE_SERVICE(m_drive->ok(), m_drive->error());
    }
    test::write_file(m_home / "Documents" / "report.txt", "the report\n");
    m_target.sources = {(m_home / "Documents").string()};
    // The copy comes before the encryption options are set, so on WebDAV "desk" stays plain while
    // m_target is encrypted. Both keep the same `dest`, which puts two roots side by side.
    m_other = m_target;
    m_other.name = "desk";
    if (encrypted()) {
      // fresh() passes a passphrase and the salt "pepper" literally. The encrypted case opens only
      // if these two variables hold the same values.
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      m_target.crypt_salt = "env:SKARVEL_TEST_CRYPT_SALT";
    }
    Config config;
    // "desk" is saved second, yet the plain listing is expected to show it first: the order comes
    // from the destination, not from this file.
    config.targets = {m_target, m_other};
    ASSERT_TRUE(config.save(m_config));
    // Only the working folder is made. The HOME that fresh() passes lies beside it and does not
    // exist yet, as on a machine where nothing was set up.
    fs::create_directories(m_fresh / "cwd");
  }

  bool encrypted() const { return GetParam().where == Where::webdav; }

  // The destination as the user writes it from their notes, without the target's name.
  std::vector<std::string> adhoc() const {
    const Target& t = m_target;
    switch (GetParam().where) {
    case Where::ssh:
      // `key` is optional in a Target and is dereferenced unchecked, so the ssh backend target
      // must come with one.
      return {"--host", t.host,   "--port", std::to_string(t.port), "--user", t.user, "--key",
              *t.key,   "--dest", t.dest};
    case Where::local:
      return {"--backend", "local", "--dest", t.dest};
    default:
      return {"--backend", "rclone", "--host", t.host, "--dest", t.dest};
    }
  }

  // Appends the ad-hoc options to `args`, so the subcommand must come first in them. An empty
  // `passphrase` means that none is given, and then no salt is passed either.
  process::Exit fresh(std::vector<std::string> args, const std::string& passphrase = "") const {
    const auto options = adhoc();
    args.insert(args.end(), options.begin(), options.end());
    // These override what the tester's own session would lend: their configuration folders, and
    // the session bus, through which a keyring would be reached.
    test::EnvPairs env = {{"HOME", (m_fresh / "home").string()},
                          {"XDG_CONFIG_HOME", (m_fresh / "home" / ".config").string()},
                          {"SKARVEL_CONFIG", ""},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    if (!passphrase.empty()) {
      // The passphrase travels in the environment and the salt on the command line.
      env.emplace_back("SKARVEL_CRYPT_PASSWORD", passphrase);
      args.insert(args.end(), {"--crypt-salt", "pepper"});
    }
    return test::run_skarvel({args, m_fresh / "cwd", env, ""});
  }

  // The newest snapshot of target `name`, as the configured machine lists it.
  std::string newest(const std::string& name) const {
    const auto listed = test::run_skarvel({{"-c", m_config.string(), "list", "-t", name},
                                           m_dir.path(),
                                           {{"HOME", m_home.string()}},
                                           ""});
    return lines_of(listed.out).at(1).substr(2);
  }

  test::TempDir m_dir;
  // The paths and the rclone isolation are built from m_dir, so it must stay declared first.
  // Members are destroyed in reverse, so the backend and then the disk go while the folder still
  // exists.
  fs::path m_home = m_dir / "home";
  fs::path m_fresh = m_dir / "new";
  fs::path m_config = m_dir / "skarvel.toml";
  test::ScopedEnv m_env;
  test::EnvVarOverride m_rclone_config = test::isolate_rclone_config(m_dir.path());
  std::unique_ptr<test::Disk> m_drive;
  std::unique_ptr<test::BackendTarget> m_backend;
  Target m_target;
  Target m_other;
};

TEST_P(FindRoots, ListWithoutNameShowsTheRootsUnderDest) {
  const auto none = fresh({"list"});
  ASSERT_EQ(none.code, 0) << none.out << none.err;
  // An empty destination is a success with four lines: heading, "(none)", a separator and the
  // count.
  ASSERT_EQ(lines_of(none.out).size(), 4U) << none.out;
  EXPECT_TRUE(lines_of(none.out)[0].starts_with("Snapshot roots in ")) << none.out;
  EXPECT_EQ(lines_of(none.out)[1], "  (none)");
  EXPECT_EQ(lines_of(none.out)[3], "0 snapshot root(s)");

  // No -t, so this one run backs up both targets and each root gets exactly one snapshot.
  const auto ran = test::run_skarvel(
      {{"-c", m_config.string(), "run"}, m_dir.path(), {{"HOME", m_home.string()}}, ""});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  const std::string mine = newest(m_target.name);
  const std::string desk = newest(m_other.name);
  const std::string host = test::host_name();

  const auto listed = fresh({"list"});
  ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
  auto lines = lines_of(listed.out);
  ASSERT_FALSE(lines.empty());
  const std::string header = lines.front();
  EXPECT_TRUE(header.starts_with("Snapshot roots in ")) << header;
  EXPECT_NE(header.find(m_target.dest), std::string::npos) << header;
  // The heading is checked on its own and kept for later; what remains can be compared whole,
  // which also fixes the order of the roots.
  lines.erase(lines.begin());
  // Without the passphrase the root still counts among the two, but it comes after "desk" and
  // shows neither name nor snapshots.
  if (encrypted()) {
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fmt::format("  desk — 1 snapshot(s), newest {}, of '{}'", desk, host),
                         "  (encrypted) — give its passphrase (and salt) to see its name and "
                         "snapshots",
                         "", "2 snapshot root(s)"}));
    const auto opened = fresh({"list"}, "crypt passphrase");
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
    // Once opened, the root shows its name and moves ahead of "desk".
    EXPECT_EQ(lines_of(opened.out),
              (std::vector<std::string>{
                  header,
                  fmt::format("  {} (encrypted) — 1 snapshot(s), newest {}, of '{}'", m_target.name,
                              mine, host),
                  fmt::format("  desk — 1 snapshot(s), newest {}, of '{}'", desk, host), "",
                  "2 snapshot root(s)"}));
    const auto wrong = fresh({"list"}, "another passphrase");
    ASSERT_EQ(wrong.code, 0) << wrong.out << wrong.err;
    EXPECT_EQ(lines_of(wrong.out).at(2), "  (encrypted) — the passphrase given does not open it");
  } else {
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fmt::format("  desk — 1 snapshot(s), newest {}, of '{}'", desk, host),
                         fmt::format("  {} — 1 snapshot(s), newest {}, of '{}'", m_target.name,
                                     mine, host),
                         "", "2 snapshot root(s)"}));
  }

  const auto json = fresh({"list", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto document = nlohmann::json::parse(json.out);
  // "Snapshot roots in " is 18 characters long and one more closes the heading, hence 19 in all. A
  // heading of 40 characters leaves the 21 in between, which must equal `where`.
  EXPECT_EQ(document["where"], header.substr(18, header.size() - 19));
  const nlohmann::json desk_entry = {
      {"name", "desk"}, {"encrypted", false}, {"snapshots", 1}, {"newest", desk}, {"host", host}};
  ASSERT_EQ(document["roots"].size(), 2U) << json.out;
  EXPECT_EQ(document["roots"][0], desk_entry);
  if (encrypted()) {
    // No passphrase is given to this call, so the root is unopened again. The unknown fields are
    // present as null rather than left out or set to 0.
    const nlohmann::json unopened = {{"name", nullptr},
                                     {"encrypted", true},
                                     {"snapshots", nullptr},
                                     {"newest", nullptr},
                                     {"host", nullptr}};
    EXPECT_EQ(document["roots"][1], unopened);
  } else {
    EXPECT_EQ(document["roots"][1]["name"], m_target.name);
    EXPECT_EQ(document["roots"][1]["newest"], mine);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FindRoots,
                         testing::Values(Kind{"ssh", Where::ssh}, Kind{"local", Where::local},
                                         Kind{"encrypted_webdav", Where::webdav}),
                         [](const testing::TestParamInfo<Kind>& param) {
                           // The kind's name becomes the end of the test's name, as in
                           // "Targets/FindRoots.ListWithoutNameShowsTheRootsUnderDest/local".
                           // GoogleTest wants these unique and made of letters, digits and
                           // underscores.
                           return param.param.name;
                         });

} // namespace
} // namespace skarvel
