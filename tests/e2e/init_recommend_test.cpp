// `init` and `recommend` against a private directory and HOME: the files they leave behind,
// their permissions and their exact console output.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_skarvel;
using test::TempDir;
using test::write_file;

// Both the plain and the forced run are compared with this whole text, so a change to the success
// message has to be made here once for the two tests.
const std::string init_out = "Wrote example config to skarvel.toml\n"
                             "Edit it, then run: skarvel run --dry-run\n";

std::string golden_example() {
  return read_file(test::source_dir() / "tests/fixtures/init/skarvel.toml");
}

TEST(Init, WritesTheExamplePrivately) {
  TempDir dir;
  const auto exit = run_skarvel({{"init"}, dir.path(), {}, ""});
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(exit.out, init_out);
  EXPECT_EQ(exit.err, "");
  const std::string golden = golden_example();
  // An empty golden text would equal an empty output file, so this stops the test before the
  // comparison could pass for nothing.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(dir / "skarvel.toml"), golden);
  // Mode 0600 is read and write for the owner and no access for group or others.
  EXPECT_EQ(test::mode_of(dir / "skarvel.toml"), 0600U);
}

TEST(Init, ExampleLoadsWithTheOneTargetNas) {
  TempDir dir;
  ASSERT_EQ(run_skarvel({{"init"}, dir.path(), {}, ""}).code, 0);
  // This goes through the real loader, so the test checks the values a user would get from the
  // example, while the byte comparison is left to the previous test.
  const auto config = Config::load(dir / "skarvel.toml");
  ASSERT_TRUE(config) << config.error().message();
  // This must be an ASSERT, because calling front() on an empty vector is undefined behaviour.
  ASSERT_EQ(config->targets.size(), 1U);
  const Target& nas = config->targets.front();
  EXPECT_EQ(nas.name, "nas");
  EXPECT_EQ(nas.host, "192.168.1.50");
  EXPECT_EQ(nas.user, "backup");
  // The key is optional, and the tilde is expected to come through loading unexpanded.
  EXPECT_EQ(nas.key, std::optional<std::string>("~/.ssh/backup_ed25519"));
  EXPECT_EQ(nas.dest, "/volume1/backups");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(nas.sources,
            (std::vector<std::string>{"/home/ulvek/documents", "/home/ulvek/pictures"}));
  EXPECT_EQ(nas.exclude, (std::vector<std::string>{"*.tmp", "node_modules", ".cache"}));
  EXPECT_FALSE(config->notify.has_value());
}

TEST(Init, RefusesToOverwriteWithoutForce) {
  TempDir dir;
  write_file(dir / "skarvel.toml", "# mine\n");
  // Starting from 0644 makes the later 0600 check meaningful: the forced run has to tighten the
  // mode of a file that was already there.
  fs::permissions(dir / "skarvel.toml", fs::perms(0644));
  const auto refused = run_skarvel({{"init"}, dir.path(), {}, ""});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: skarvel.toml already exists — use --force to overwrite\n");
  EXPECT_EQ(read_file(dir / "skarvel.toml"), "# mine\n");

  const auto forced = run_skarvel({{"init", "--force"}, dir.path(), {}, ""});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, init_out);
  EXPECT_EQ(read_file(dir / "skarvel.toml"), golden_example());
  EXPECT_EQ(test::mode_of(dir / "skarvel.toml"), 0600U);
}

TEST(Init, DanglingLinkCountsAsExisting) {
  TempDir dir;
  // The link points at a file that does not exist. A check that follows links, as fs::exists does,
  // would report nothing there, so init has to notice the link itself.
  fs::create_symlink(dir / "nowhere.toml", dir / "skarvel.toml");
  const auto exit = run_skarvel({{"init"}, dir.path(), {}, ""});
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err, "error: skarvel.toml already exists — use --force to overwrite\n");
  // Had init written through the link, the file would have appeared under this name.
  EXPECT_FALSE(fs::exists(dir / "nowhere.toml"));
}

TEST(Init, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  const auto exit = run_skarvel({{"init", "-c", "no/such/dir/skarvel.toml"}, dir.path(), {}, ""});
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.out, "");
  // Only the start is compared, since the reason after the colon may differ between systems.
  EXPECT_TRUE(exit.err.starts_with("error: could not write no/such/dir/skarvel.toml: "))
      << exit.err;
  // Exactly one line feed means the failure is reported as a single line.
  EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1);
  // An empty directory also shows that no part of the path, such as "no", was created on the way
  // to the failure.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A working directory and a HOME of its own, with some of the well-known places in it.
class Recommend : public testing::Test {
protected:
  // The two directories are siblings under one temporary root, so files written to the working
  // directory never land inside HOME.
  Recommend() {
    fs::create_directories(m_home / "home");
    fs::create_directories(m_home / "work");
  }
  fs::path home() const { return m_home / "home"; }
  fs::path work() const { return m_home / "work"; }

  // The arguments are taken by value so that the subcommand can be put in front: {"--write"} runs
  // as "recommend --write". HOME points into the fixture, which keeps the real user's files out of
  // the result.
  process::Exit recommend(std::vector<std::string> args) const {
    args.insert(args.begin(), "recommend");
    return run_skarvel({args, work(), {{"HOME", home().string()}}, ""});
  }

  // The block the command renders, made the same way from the same records.
  static std::string rendered(const std::string& name, std::vector<std::string> sources) {
    // Only the name and the sources vary between tests. The destination and the exclude list are
    // fixed here and must match the command's own in content and order, because the rendered text
    // is compared exactly.
    Config config;
    Target target;
    target.name = name;
    target.dest = "/backups";
    target.sources = std::move(sources);
    target.exclude = {".cache",      "Cache", "Caches", "CachedData", "node_modules", "target",
                      "__pycache__", ".venv", "*.tmp",  "*.swp",      ".DS_Store",    "Thumbs.db"};
    config.targets.push_back(target);
    auto text = config.render();
    // An ASSERT cannot be used in a function that returns a value, so a failed render is recorded
    // here and an empty string is returned.
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : std::string();
  }

  // Paths start in one column: "~/Documents" has eleven characters and "~/.ssh" six, so the latter
  // gets five more spaces. The closing paragraph belongs to the [sensitive] mark; the listing in
  // the mail test expects neither.
  std::string listing_documents_and_ssh() const {
    return "Suggested for backup on this machine:\n"
           "\n"
           "  Documents & media\n"
           "    ~/Documents            " +
           (home() / "Documents").string() +
           "\n"
           "\n"
           "  Developer & keys\n"
           "    ~/.ssh                 " +
           (home() / ".ssh").string() +
           "  [sensitive]\n"
           "\n"
           "Some locations hold keys/credentials ([sensitive]). If the target is\n"
           "off-box or untrusted, set a `crypt_password` on it so they're encrypted\n"
           "at rest — and keep a copy of that passphrase somewhere safe.\n"
           "\n";
  }

private:
  // GoogleTest builds a new fixture object for each test, so no test sees another's directories.
  TempDir m_home;
};

TEST_F(Recommend, PrintsGroupsWarningAndTheBlock) {
  fs::create_directories(home() / "Documents");
  fs::create_directories(home() / ".ssh");
  const auto exit = recommend({});
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(exit.err, "");
  const std::string block = rendered("essentials", {"~/Documents", "~/.ssh"});
  // The expected block comes from the same renderer as the output, so equality alone could not
  // reveal a wrong block. This check is independent of that.
  EXPECT_TRUE(block.starts_with("[[target]]\n")) << block;
  EXPECT_EQ(exit.out, listing_documents_and_ssh() +
                          "Fill in host/user/dest, then paste this into skarvel.toml:\n\n" + block +
                          "\n" +
                          "Or re-run with --write to append it to the config automatically.\n");
  EXPECT_FALSE(fs::exists(work() / "skarvel.toml"));
}

// The groups are printed with Mail last, while the block lists .config, .thunderbird, .gitconfig.
// The places are created in a third order, so neither result can come from creation order.
TEST_F(Recommend, MailIsListedLastButSourcesKeepTableOrder) {
  fs::create_directories(home() / ".thunderbird");
  // A plain file, even an empty one, counts as a found place just as a directory does.
  write_file(home() / ".gitconfig", "");
  fs::create_directories(home() / ".config");
  const auto exit = recommend({"--name", "dots"});
  EXPECT_EQ(exit.code, 0) << exit.err;
  const std::string listing = "Suggested for backup on this machine:\n"
                              "\n"
                              "  Application settings\n"
                              "    ~/.config              " +
                              (home() / ".config").string() +
                              "\n"
                              "\n"
                              "  Developer & keys\n"
                              "    ~/.gitconfig           " +
                              (home() / ".gitconfig").string() +
                              "\n"
                              "\n"
                              "  Mail\n"
                              "    ~/.thunderbird         " +
                              (home() / ".thunderbird").string() +
                              "\n"
                              "\n"
                              "Fill in host/user/dest, then paste this into skarvel.toml:\n\n";
  EXPECT_EQ(exit.out, listing + rendered("dots", {"~/.config", "~/.thunderbird", "~/.gitconfig"}) +
                          "\nOr re-run with --write to append it to the config automatically.\n");
}

TEST_F(Recommend, NothingFoundWritesNothing) {
  const std::string nothing = "No suggested locations were found on this machine.\n"
                              "Add sources by hand instead — start with `skarvel init`.\n";
  // Finding nothing is a success, and even with --write no config file is created.
  const auto exit = recommend({"--write"});
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(exit.out, nothing);
  EXPECT_FALSE(fs::exists(work() / "skarvel.toml"));

  // Without HOME (and USERPROFILE) "~/Documents" is looked up literally, relative to the
  // working directory, where there is no "~" directory.
  fs::create_directories(home() / "Documents");
  process::Command command;
  // The variables have to be absent, not merely empty, so env starts the program: -u removes a
  // variable and -C sets the working directory.
  command.argv = {"env",         "-u", "HOME",          "-u",
                  "USERPROFILE", "-C", work().string(), test::skarvel_binary(),
                  "recommend"};
  const auto result = process::run(command);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->out, nothing);
}

TEST_F(Recommend, WriteCreatesTheConfigWithTheBlockOnly) {
  fs::create_directories(home() / "Documents");
  fs::create_directories(home() / ".ssh");
  const auto exit = recommend({"--write", "-c", "new.toml"});
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_EQ(exit.out, listing_documents_and_ssh() +
                          "Added target 'essentials' to new.toml.\n"
                          "Set its host/user/dest, then run: skarvel verify --target essentials\n");
  // A newly created file starts directly with the block, unlike an existing empty file, which gets
  // two line feeds first.
  EXPECT_EQ(read_file(work() / "new.toml"), rendered("essentials", {"~/Documents", "~/.ssh"}));
  EXPECT_EQ(test::mode_of(work() / "new.toml"), 0600U);
}

TEST_F(Recommend, WriteAppendsAfterOneEmptyLine) {
  fs::create_directories(home() / "Pictures");
  const std::string block = rendered("essentials", {"~/Pictures"});
  // The text ends in a comment without a line feed, so a block appended directly would become part
  // of that comment.
  const std::string existing = "# my targets\n[[target]]\nname = \"nas\"\nhost = \"h\"\n"
                               "dest = \"/b\"\nsources = [\"/x\"]  # keep";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // The file is brought to one final line feed and then one empty line. Text without a line feed
  // gets two and text ending in one gets one more, so the first two cases end up identical. The
  // empty file has no line feed either and therefore begins with two.
  const Case cases[] = {
      {"no final line feed", existing, existing + "\n\n" + block},
      {"final line feed", existing + "\n", existing + "\n\n" + block},
      {"empty file", "", "\n\n" + block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round must start from its own text, because the target added by the round before would
    // make the name taken.
    write_file(work() / "skarvel.toml", c.before);
    fs::permissions(work() / "skarvel.toml", fs::perms(0644));
    const auto exit = recommend({"--write"});
    EXPECT_EQ(exit.code, 0) << exit.err;
    EXPECT_EQ(read_file(work() / "skarvel.toml"), c.after);
    EXPECT_EQ(test::mode_of(work() / "skarvel.toml"), 0600U);
    // Loading the result shows that the old text and the added block form one valid config.
    const auto loaded = Config::load(work() / "skarvel.toml");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_NE(loaded->target("essentials"), nullptr);
  }
}

TEST_F(Recommend, WriteRefusesATakenOrForbiddenName) {
  fs::create_directories(home() / "Documents");
  // This first run creates the 'essentials' target that the "taken" case collides with.
  ASSERT_EQ(recommend({"--write"}).code, 0);
  const std::string first = read_file(work() / "skarvel.toml");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;
  };
  // An explicitly empty name is not replaced by the default; otherwise the third case would report
  // 'essentials' as taken.
  const Case cases[] = {
      {"taken",
       {"--write"},
       "error: a target named 'essentials' already exists in skarvel.toml — pick another --name"},
      {"reserved",
       {"--write", "--name", "latest"},
       "error: target name 'latest' is not allowed: it is used as a folder on the destination, "
       "so it must not contain '/', '\\' or control characters, and cannot be '.', '..' or "
       "'latest'"},
      {"empty", {"--write", "--name", ""}, "error: a target is missing 'name'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto exit = recommend(c.args);
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.err, c.error + "\n");
    // Every refusal must leave the file exactly as the first run wrote it.
    EXPECT_EQ(read_file(work() / "skarvel.toml"), first);
  }
}

TEST_F(Recommend, WriteStopsAtAConfigThatDoesNotLoad) {
  fs::create_directories(home() / "Documents");
  // This is well-formed TOML with nothing but a name in its target, yet it is expected to be
  // reported under the same "invalid TOML" prefix.
  const std::string broken = "[[target]]\nname = \"nas\"\n";
  write_file(work() / "skarvel.toml", broken);
  const auto exit = recommend({"--write"});
  EXPECT_EQ(exit.code, 1);
  EXPECT_TRUE(exit.err.starts_with("error: invalid TOML in skarvel.toml: ")) << exit.err;
  // The existing config is loaded before anything is appended, so a failed load leaves the user's
  // text as it was.
  EXPECT_EQ(read_file(work() / "skarvel.toml"), broken);
}

} // namespace
} // namespace skarvel
