// `verify` of encrypted rclone targets whose stored snapshots the configured key cannot open:
// the built binary with the real rclone, over a local path and `rclone serve webdav`. It must
// fail where `run` and `list` refuse, in both its text and its --json form, and change nothing.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Where the snapshots are stored, as the messages name it, and how to make a target there.
struct Place {
  std::string label;
  std::string host; // "" for the local path
  std::string dest;
  std::string shown; // the destination as the messages say it
};

class VerifyKey : public ::testing::Test {
protected:
  void SetUp() override {
    test::write_file(m_src / "a.txt", "alpha");
    m_env.set("KEY", "the passphrase");
    m_env.set("OTHER", "another passphrase");
  }

  static Target target(const Place& place, const std::string& name, const std::string& key) {
    Target t;
    t.name = name;
    t.backend = Backend::rclone;
    t.host = place.host;
    t.dest = place.dest;
    t.port = 0;
    if (!key.empty()) {
      t.crypt_password = "env:" + key;
    }
    return t;
  }

  void save(std::vector<Target> targets) const {
    Config config;
    for (Target& t : targets) {
      t.sources = {m_src.string()};
    }
    config.targets = std::move(targets);
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  test::Console skarvel(const std::vector<std::string>& args) const {
    const auto exit = m_env.skarvel(args);
    return {exit.code, test::lines_of(exit.out), test::lines_of(exit.err)};
  }

  void backed_up(const std::string& name) const {
    test::next_second();
    const auto run = skarvel({"run", "-t", name});
    ASSERT_EQ(run.code, 0) << fmt::format("{}", fmt::join(run.err, "\n"));
  }

  // Stores snapshots of "plain" (no encryption), "sealed" and "salted" (with a salt) at
  // `place`, then checks that `verify` passes them as they are and fails each of them, with
  // `line` last, once its key no longer fits.
  void expect_verify_fails(const Place& place) {
    Target plain = target(place, "plain", "");
    Target sealed = target(place, "sealed", "KEY");
    Target salted = target(place, "salted", "KEY");
    salted.crypt_salt = "literal:pepper";
    save({plain, sealed, salted});
    for (const char* name : {"plain", "sealed", "salted"}) {
      backed_up(name);
    }
    const auto fine = skarvel({"verify"});
    EXPECT_EQ(fine.code, 0) << fmt::format("{}", fmt::join(fine.out, "\n"));
    EXPECT_EQ(std::ranges::count(fine.out, "  ✓ remote reachable"), 3)
        << fmt::format("{}", fmt::join(fine.out, "\n"));

    const std::string unopened = fmt::format(
        "  ✗ the encryption passphrase (or salt) does not open the snapshots stored at {}",
        place.shown);
    Target wrong_key = sealed;
    wrong_key.crypt_password = "env:OTHER";
    Target wrong_salt = salted;
    wrong_salt.crypt_salt = "literal:salt";
    Target no_salt = salted;
    no_salt.crypt_salt = "";
    Target switched_on = plain;
    switched_on.crypt_password = "env:KEY";
    Target switched_off = sealed;
    switched_off.crypt_password = "";
    const struct {
      const char* label;
      Target target;
      std::string line;
    } cases[] = {
        {"another passphrase", wrong_key, unopened},
        {"another salt", wrong_salt, unopened},
        {"the salt left out", no_salt, unopened},
        {"encryption switched on", switched_on,
         fmt::format("  ✗ target 'plain' has an encryption passphrase now, but the snapshots "
                     "already stored at {} are not encrypted — nothing was changed",
                     place.shown)},
        {"encryption switched off", switched_off,
         fmt::format("  ✗ target 'sealed' has no encryption passphrase, but the snapshots "
                     "already stored at {} are encrypted — nothing was changed",
                     place.shown)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      save({c.target});
      const auto before = tree();
      const auto text = skarvel({"verify"});
      EXPECT_EQ(text.code, 1);
      // The target's block closes with the refusal and its blank line.
      ASSERT_GE(text.out.size(), 2U);
      EXPECT_EQ(Lines(text.out.end() - 2, text.out.end()), (Lines{c.line, ""}))
          << fmt::format("{}", fmt::join(text.out, "\n"));
      EXPECT_EQ(std::ranges::count(text.out, "All checks passed ✓"), 0);
      EXPECT_EQ(text.err, Lines{"error: some checks failed"});

      const auto json = skarvel({"verify", "--json"});
      EXPECT_EQ(json.code, 1);
      bool seen = false;
      for (const auto& line : json.out) {
        const auto event = nlohmann::json::parse(line);
        if (event.value("type", "") == "check" && !event.value("passed", true)) {
          EXPECT_EQ(event.value("subject", ""), c.line.substr(std::string_view("  ✗ ").size()));
          seen = true;
        }
      }
      EXPECT_TRUE(seen) << fmt::format("{}", fmt::join(json.out, "\n"));
      EXPECT_EQ(tree(), before);
    }
  }

  // Every path that `m_stored` holds: what a verify must leave as it was.
  std::vector<std::string> tree() const {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(m_stored)) {
      paths.push_back(entry.path().string());
    }
    std::ranges::sort(paths);
    return paths;
  }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
  fs::path m_stored = m_env.dir() / "stored";
};

TEST_F(VerifyKey, LocalPathTarget) {
  const fs::path dest = m_stored / "backups";
  fs::create_directories(dest);
  expect_verify_fails({"local path", "", dest.string(), dest.string()});
}

TEST_F(VerifyKey, WebDavTarget) {
  fs::create_directories(m_stored / "backups");
  const test::WebDavServer server(m_stored, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  for (const auto& [name, value] : server.remote_env()) {
    m_env.set(name, value);
  }
  expect_verify_fails({"webdav", "dav", "backups", "dav:backups"});
}

} // namespace
} // namespace skarvel
