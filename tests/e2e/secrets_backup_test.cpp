// The commands that rewrite the configuration keep the file as it was beside it, as
// `skarvel.toml.bak`: the built binary against the real keyring of the test session.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/keyring.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

std::string hand_written(const std::string& name, const std::string& password) {
  return fmt::format("# the NAS in the hall — ask Ann before changing it\n"
                     "[[target]]\n"
                     "name = \"{}\"   # the folder on the NAS\n"
                     "host = \"backup.example.net\"\n"
                     "dest = \"/srv/backup\"\n"
                     "sources = [\"/etc\"]\n"
                     "password = \"{}\"\n",
                     name, password);
}

class SecretsBackup : public ::testing::Test {
protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(test::keyring_available(), "Secret Service on the session bus");
  }

  process::Exit skarvel(std::vector<std::string> args, std::string input = {}) const {
    return test::run_skarvel({std::move(args), m_dir.path(), {}, std::move(input)});
  }

  fs::path config() const { return m_dir / "skarvel.toml"; }
  fs::path backup() const { return m_dir / "skarvel.toml.bak"; }

  test::TempDir m_dir;
};

// Both rewriting commands, each twice: the copy holds the bytes of the file just before each
// rewrite (comments and all) — save the plaintext secret that went into the keyring, which it
// holds as "keyring:" —, is private, and the second rewrite replaces the first copy.
TEST_F(SecretsBackup, EachRewriteKeepsTheFileAsItWasBefore) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases{
      {"set", {"secrets", "set", "-t", "", "--stdin"}, "new password\n"},
      {"migrate", {"secrets", "migrate"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = test::unique_name("nas");
    auto args = c.args;
    if (args.size() > 3) {
      args[3] = name;
    }
    fs::remove(backup());
    const std::string original = hand_written(name, "old plaintext");
    test::write_file(config(), original);
    ::chmod(config().c_str(), 0640);

    const auto first = skarvel(args, c.input);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(test::read_file(backup()), hand_written(name, "keyring:"));
    EXPECT_EQ(test::mode_of(backup()), 0600U);
    EXPECT_EQ(test::mode_of(config()), 0600U);
    const std::string rewritten = test::read_file(config());
    EXPECT_EQ(rewritten.find('#'), std::string::npos) << rewritten;

    // The rewritten file with a secret in it again, so the second run has work to do.
    const std::string edited = hand_written(name, "another plaintext");
    test::write_file(config(), edited);
    const auto second = skarvel(args, c.input);
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_EQ(test::read_file(backup()), hand_written(name, "keyring:"));
    EXPECT_EQ(test::mode_of(backup()), 0600U);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"skarvel.toml", "skarvel.toml.bak"}));
  }
}

// Where the copy cannot be made the file is not rewritten, and the error says why.
TEST_F(SecretsBackup, NoCopyMeansNoRewrite) {
  const std::string name = test::unique_name("nas");
  const std::string original = hand_written(name, "old plaintext");
  test::write_file(config(), original);
  fs::create_directory(backup());
  const auto run = skarvel({"secrets", "migrate"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "error: could not write skarvel.toml: could not keep the previous file as "
                     "skarvel.toml.bak: Is a directory\n");
  EXPECT_EQ(test::read_file(config()), original);
}

} // namespace
} // namespace skarvel
