/*
 * Checks restores from three sides: the rules for paths inside a snapshot, the commands and
 * messages of a run, and the care of the local destination. The run tests start no real tool:
 * Scripted hands the store a runner that records each command and answers from a prepared list, so
 * a test can compare commands, console lines and errors. The destination tests work on real
 * directories inside a temporary one and call the check, create and keep steps in the order a
 * restore needs them.
 */
#include "engine/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/restore_fixture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::restore {
namespace {

using test::restore_fixture::cloud;
using test::restore_fixture::laptop;
using test::restore_fixture::snap;
using test::restore_fixture::transport_text;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using process::Command;
using process::Exit;

using test::complained;
using test::exited;
using test::signalled;

// ---------------------------------------------------------------------------------------------
// Path rules

TEST(RestorePath, AcceptedPathsLoseOnlyTheirTrailingSlash) {
  // "a/-b/..c/.d" marks the limits of the rules: '-' is refused only at the very start, and dots
  // only when "." or ".." is the whole component. Quotes, wildcards and non-ASCII letters pass
  // through unchanged.
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"Documents/report.txt", "Documents/report.txt"},
      {"Documents/", "Documents"},
      {"notes.txt", "notes.txt"},
      {"My Docs/it's \"q1\".txt", "My Docs/it's \"q1\".txt"},
      {"Ünïcode/naïve.txt", "Ünïcode/naïve.txt"},
      {"a/-b/..c/.d", "a/-b/..c/.d"},
      {"sub/[x]*?.txt", "sub/[x]*?.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto kept = check_path(c.given);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, c.kept);
  }
}

TEST(RestorePath, RefusedPathsNameTheRule) {
  // The order of the checks decides which message appears: "/" is reported as absolute, not as an
  // empty component. "a//" loses one slash, becomes "a/" and fails on the empty component that
  // remains.
  const struct {
    std::string given;
    std::string error;
  } cases[] = {
      {"", "--path must not be empty"},
      {"/etc/passwd",
       "--path '/etc/passwd' must be relative to the snapshot (e.g. Documents/report.txt), not "
       "an absolute path"},
      {"/", "--path '/' must be relative to the snapshot (e.g. Documents/report.txt), not an "
            "absolute path"},
      {"-rf", "--path '-rf' must not start with '-'"},
      {"..", "--path '..' must not contain '..' — it has to stay inside the snapshot"},
      {"Documents/../../etc",
       "--path 'Documents/../../etc' must not contain '..' — it has to stay inside the snapshot"},
      {"a/..", "--path 'a/..' must not contain '..' — it has to stay inside the snapshot"},
      {"./Documents", "--path './Documents' must not contain '.' components"},
      {"a/./b", "--path 'a/./b' must not contain '.' components"},
      {"a//b", "--path 'a//b' has an empty component ('//')"},
      {"a//", "--path 'a//' has an empty component ('//')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto kept = check_path(c.given);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), c.error);
  }
}

// Opens the target's store on a script of exits (rclone obscure answered apart) and restores
// into /tmp/out, recording what was said.
struct Scripted {
  // Answers are handed out in this order, one for each call other than obscure. Calls beyond the
  // end succeed with exit 0, so a test lists answers only up to the last one that matters.
  std::vector<Result<Exit>> script;
  // Every command is kept here, obscure included, so an encrypted target has one more call than
  // the script answers.
  std::vector<Command> calls;
  test::Recorder console;

  Result<void> run_on(const Target& target, const std::vector<std::string>& paths,
                      DryRun dry_run = DryRun::no) {
    std::size_t next = 0;
    // The runner captures next, script and calls by reference, so the store built on it must not
    // outlive run_on.
    const process::Runner runner = [&](const Command& command) -> Result<Exit> {
      calls.push_back(command);
      // Answered without advancing next; otherwise obscure would use up the answer meant for the
      // first real call.
      if (command.argv.size() > 1 && command.argv[1] == "obscure") {
        return exited(0, "obscured\n");
      }
      return next < script.size() ? script[next++] : exited(0);
    };
    SKARVEL_TRY_ASSIGN(auto store, store::open(target, runner, console));
    return store->restore(snap, paths, "/tmp/out", dry_run);
  }
};

TEST(RestoreRun, RsyncExitStatuses) {
  test::ScopedEnv env;
  env.set("HOME", "/home/user");
  // With no paths given, the source is the snapshot folder with a trailing slash, which makes
  // rsync copy its contents into /tmp/out/ and not the folder itself.
  const std::string line = "$ rsync -aAX --protect-args --human-readable --timeout=300 --sparse "
                           "--stats -e "
                           "'" +
                           transport_text + "' -- backup@192.168.1.50:/srv/backups/laptop/" + snap +
                           "/ /tmp/out/";
  // An empty error means that the restore must succeed. err holds the exact lines expected on
  // stderr, which is how a warning differs from a failure.
  struct Case {
    const char* name;
    Result<Exit> exit;
    std::optional<std::string> error;
    Args err;
  };
  // Exit 24 only warns, because files that vanished meanwhile leave the rest restored, while 23
  // fails the restore as incomplete. For 255 the tool prints three lines and the error quotes only
  // the first, ssh's own reason. The last case never starts rsync, so the runner returns an Error
  // and not an Exit.
  const Case cases[] = {
      {"success", exited(0), std::nullopt, {}},
      {"vanished files warn",
       exited(24),
       std::nullopt,
       {"  warning: some files vanished from the snapshot during the restore (rsync exit 24); "
        "everything else was restored"}},
      {"partial transfer",
       exited(23),
       "rsync partial transfer (exit 23) — some files could not be read or written (a --path "
       "that is not in the snapshot? permissions? I/O errors?); the restore is incomplete. See "
       "the rsync errors above for which files.",
       {}},
      {"other failure", exited(12), "rsync failed (exit 12)", {}},
      {"ssh could not connect",
       complained(255,
                  {"ssh: connect to host 192.168.1.50 port 22: Connection refused",
                   "rsync: connection unexpectedly closed (0 bytes received so far) [Receiver]",
                   "rsync error: unexplained error (code 255) at io.c(231) [Receiver=3.2.7]"}),
       "rsync failed (exit 255): ssh: connect to host 192.168.1.50 port 22: Connection refused",
       {}},
      {"signal", signalled(), "rsync was killed by SIGKILL", {}},
      {"not installed",
       Error::from_errno(ENOENT).context("could not start rsync"),
       "could not start rsync — is it installed? (install it with: apt install rsync (or your "
       "package manager)): No such file or directory",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A script of one answer, because an rsync restore is expected to make a single call.
    Scripted scripted{{c.exit}};
    const auto result = scripted.run_on(laptop(), {});
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    // The line is out before rsync starts on the terminal.
    ASSERT_GE(scripted.console.events().size(), 2U);
    // Event 0 is the printed command and event 1 the tool's start. The size check above must be an
    // ASSERT, or this index could run past the end.
    EXPECT_EQ(scripted.console.events()[1].stream, "tool");
    EXPECT_EQ(scripted.console.out_lines(), Args{line});
    EXPECT_EQ(scripted.console.err_lines(), c.err);
    ASSERT_EQ(scripted.calls.size(), 1U);
    EXPECT_EQ(scripted.calls[0].argv.front(), "rsync");
    // The 255 case needs the tool's stderr for its message while the user still watches it live,
    // so both streams are expected as tee.
    EXPECT_EQ(scripted.calls[0].out, process::Out::tee);
    EXPECT_EQ(scripted.calls[0].err, process::Out::tee);
  }
}

TEST(RestoreRun, RsyncPasswordTravelsOnlyInTheEnvironment) {
  test::TempDir dir;
  test::ScopedEnv env;
  // HOME points into the temporary directory and both XDG variables are unset, so that the real
  // user's directories are not picked up through them.
  env.set("HOME", dir.path().string())
      .set("XDG_RUNTIME_DIR", std::nullopt)
      .set("XDG_CACHE_HOME", std::nullopt)
      .set("RESTORE_TEST_PW", "s3cret pass");
  Target target = laptop();
  // The "env:" form names a variable to read the password from, so its value, "s3cret pass", is
  // what must reach the child's environment.
  target.password = "env:RESTORE_TEST_PW";
  Scripted scripted;
  ASSERT_TRUE(scripted.run_on(target, {}));
  ASSERT_EQ(scripted.calls.size(), 1U);
  const Command& call = scripted.calls[0];
  // Other processes can see a command's arguments, so the password must not be in any of them.
  // Searching for "s3cret" alone also catches a value that was split at its space.
  for (const auto& arg : call.argv) {
    EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
  }
  // The command line is printed too, which would be a second way for the password to get out.
  EXPECT_EQ(scripted.console.out_text().find("s3cret"), std::string::npos);
  bool found = false;
  for (const auto& [name, value] : call.env) {
    found = found || (name == "SKARVEL_SSH_SECRET" && value == "s3cret pass");
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------------------------
// rclone

TEST(RestoreRun, RcloneLooksUpEveryPathBeforeCopying) {
  const std::string root = "myremote:backups/cloud/" + snap;
  // IsDir in the lsjson answer selects the copy command: a folder is restored with copy, a single
  // file with copyto, which takes the full name of the destination file.
  const Exit folder = exited(0, R"({"IsDir":true})");
  const Exit file = exited(0, R"({"IsDir":false})");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<Result<Exit>> script;
    std::optional<std::string> error;
    std::vector<std::string> subcommands; // argv[1] of each call, in order
    Args out;
  };
  // A whole snapshot needs no lookup and goes straight to copy. With paths, every lookup comes
  // first: "Documents" is found, "gone.txt" answers exit 3, and the run ends after two lsjson
  // calls with nothing copied. In the failing copy, the error takes the "Failed to copy" line
  // without its time stamp and passes over the "Attempt 3/3" line before it.
  const Case cases[] = {
      {"whole snapshot",
       {},
       {},
       std::nullopt,
       {"copy"},
       {"$ rclone copy -v --links --create-empty-src-dirs -- " + root + " /tmp/out"}},
      {"a folder and a file",
       {"Documents", "notes.txt"},
       {folder, file},
       std::nullopt,
       {"lsjson", "lsjson", "copy", "copyto"},
       {"$ rclone copy -v --links --create-empty-src-dirs -- " + root +
            "/Documents /tmp/out/Documents",
        "$ rclone copyto -v --links -- " + root + "/notes.txt /tmp/out/notes.txt"}},
      {"a missing path copies nothing",
       {"Documents", "gone.txt"},
       {folder, exited(3)},
       "no 'gone.txt' in snapshot " + snap,
       {"lsjson", "lsjson"},
       {}},
      {"copy fails",
       {"Documents"},
       {folder, complained(5, {"2024/03/07 21:05:09 ERROR : Attempt 3/3 failed with 1 errors",
                               "2024/03/07 21:05:09 Failed to copy: permission denied"})},
       "rclone failed (exit 5): Failed to copy: permission denied",
       {"lsjson", "copy"},
       {"$ rclone copy -v --links --create-empty-src-dirs -- " + root +
        "/Documents /tmp/out/Documents"}},
      {"killed",
       {},
       {signalled()},
       "rclone was killed by SIGKILL",
       {"copy"},
       {"$ rclone copy -v --links --create-empty-src-dirs -- " + root + " /tmp/out"}},
      {"not installed",
       {},
       {Error::from_errno(ENOENT).context("could not start rclone")},
       "could not start rclone: No such file or directory",
       {"copy"},
       {"$ rclone copy -v --links --create-empty-src-dirs -- " + root + " /tmp/out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted scripted{c.script};
    const auto result = scripted.run_on(cloud(), c.paths);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    std::vector<std::string> subcommands;
    // at() throws when a command has no second argument, where operator[] would be undefined.
    for (const auto& call : scripted.calls) {
      subcommands.push_back(call.argv.at(1));
    }
    EXPECT_EQ(subcommands, c.subcommands);
    // Lookups are not shown: the case with a folder and a file makes four calls but prints two
    // lines.
    EXPECT_EQ(scripted.console.out_lines(), c.out);
  }
}

TEST(RestoreRun, EncryptedTargetGetsTheCryptRemoteOnEveryCall) {
  // The passphrase is obscured once, when the store opens, whatever number of calls follow.
  test::ScopedEnv env;
  env.set("RESTORE_TEST_CRYPT", "correct horse");
  Target target = cloud();
  target.crypt_password = "env:RESTORE_TEST_CRYPT";
  // The single answer goes to the lookup of notes.txt. obscure is answered apart, and the copyto
  // that follows gets the default exit 0.
  Scripted scripted{{exited(0, R"({"IsDir":false})")}};
  ASSERT_TRUE(scripted.run_on(target, {"notes.txt"}));
  std::size_t tool_calls = 0;
  ASSERT_FALSE(scripted.calls.empty());
  EXPECT_EQ(scripted.calls[0].argv.at(1), "obscure");
  // The passphrase is passed as input and not as an argument, where other processes could see it.
  EXPECT_EQ(scripted.calls[0].input, "correct horse");
  for (const auto& call : scripted.calls) {
    if (call.argv.at(1) == "obscure") {
      continue;
    }
    ++tool_calls;
    EXPECT_EQ(call.argv.back().find("correct"), std::string::npos);
    // The lookup needs the crypt settings as much as the copy does, so each call is checked for
    // the obscured value and not just the last.
    bool has_remote = false;
    for (const auto& [name, value] : call.env) {
      has_remote = has_remote || (name == "RCLONE_CONFIG_KCRYPT_PASSWORD" && value == "obscured");
    }
    EXPECT_TRUE(has_remote) << call.argv.at(1);
  }
  // One lsjson and one copyto make two tool calls; with the single obscure the total is three.
  EXPECT_EQ(tool_calls, 2U);
  EXPECT_EQ(scripted.calls.size(), 3U);
}

// ---------------------------------------------------------------------------------------------
// The local destination

class RestoreDestination : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // temporary directory.
  test::TempDir m_dir;
};

TEST_F(RestoreDestination, MissingEmptyAndFullDirectories) {
  fs::create_directories(m_dir / "empty");
  test::write_file(m_dir / "full" / "keep.txt", "mine");
  test::write_file(m_dir / "file", "x");
  // stat follows the link, so a link to an empty directory has to be accepted like the directory
  // itself.
  fs::create_directory_symlink(m_dir / "empty", m_dir / "link");
  const std::string missing = (m_dir / "missing").string();
  struct Case {
    std::string to;
    Force force;
    std::optional<bool> existed; // nothing: refused
    std::string error;
  };
  // Force lifts only the rule about emptiness: "full" passes with it, but a plain file is refused
  // even then. The missing directory is tried with and without a trailing slash, and both forms
  // must give a path without one.
  const Case cases[] = {
      {missing, Force::no, false, ""},
      {missing + "/", Force::no, false, ""},
      {(m_dir / "empty").string(), Force::no, true, ""},
      {(m_dir / "link").string(), Force::no, true, ""},
      {(m_dir / "full").string(), Force::no, std::nullopt,
       (m_dir / "full").string() + " is not empty — use --force to restore into it"},
      {(m_dir / "full").string(), Force::yes, true, ""},
      {(m_dir / "file").string(), Force::yes, std::nullopt,
       (m_dir / "file").string() + " is not a directory"},
      {"", Force::no, std::nullopt, "--to must name a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const auto destination = check_destination(c.to, c.force);
    if (c.existed) {
      ASSERT_TRUE(destination) << destination.error().message();
      EXPECT_EQ(destination->existed, *c.existed);
      EXPECT_TRUE(destination->path.is_absolute());
      EXPECT_NE(destination->path.string().back(), '/');
    } else {
      ASSERT_FALSE(destination);
      EXPECT_EQ(destination.error().message(), c.error);
    }
  }
  // Checking must leave the disk alone; a missing directory is made only by create_destination.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RestoreDestination, RelativeNamesBecomeAbsoluteLocalPaths) {
  // "host:dir" would be a remote for rsync and rclone; the absolute form is always local.
  const auto destination = check_destination("backup:restored", Force::no);
  ASSERT_TRUE(destination);
  EXPECT_EQ(destination->path, fs::current_path() / "backup:restored");
}

TEST_F(RestoreDestination, CreatesMissingLevelsPrivately) {
  const auto destination = check_destination((m_dir / "a" / "b" / "c").string(), Force::no);
  ASSERT_TRUE(destination);
  ASSERT_TRUE(create_destination(*destination));
  // The parents are checked as well as the last level, since each directory made on the way has to
  // be private.
  for (const fs::path& dir : {m_dir / "a", m_dir / "a" / "b", m_dir / "a" / "b" / "c"}) {
    SCOPED_TRACE(dir.string());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(test::mode_of(dir), 0700U);
  }

  // A plain file as parent makes stat fail with ENOTDIR, not ENOENT, so this is refused by the
  // check and never counted as a missing directory.
  test::write_file(m_dir / "plain", "x");
  const auto under_file = check_destination((m_dir / "plain" / "sub").string(), Force::no);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(),
            "could not examine " + (m_dir / "plain" / "sub").string() + ": Not a directory");

  // A file that appears where a level is still missing stops the creation with its name.
  const auto raced = check_destination((m_dir / "late" / "sub").string(), Force::no);
  ASSERT_TRUE(raced) << raced.error().message();
  // The file is written after the check has passed, so only create_destination can notice it. Its
  // error names "late", the level that failed, and not the full path.
  test::write_file(m_dir / "late", "x");
  const auto created = create_destination(*raced);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "could not create " + (m_dir / "late").string() + ": File exists");
}

TEST_F(RestoreDestination, KeepsTheDirectorysOwnModeAndTimes) {
  const fs::path dir = m_dir / "target";
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  // Both times are set far in the past, so a time stamped during the test cannot be mistaken for
  // the restored one.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old_times, 0), 0);
  const auto destination = check_destination(dir.string(), Force::no);
  ASSERT_TRUE(destination);

  // What a transfer of a whole snapshot does to the directory itself.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Adding an entry updates the directory's modification time, which is why keep_attributes has to
  // run after the last write.
  test::write_file(dir / "restored.txt", "x");
  ASSERT_TRUE(keep_attributes(*destination));
  struct ::stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0750U);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);

  // A directory that did not exist has no earlier attributes to return to, so the expected mode is
  // the fixed 0700, whatever the transfer left behind.
  const auto fresh = check_destination((m_dir / "fresh").string(), Force::no);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(create_destination(*fresh));
  ASSERT_EQ(::chmod((m_dir / "fresh").c_str(), 0755), 0);
  ASSERT_TRUE(keep_attributes(*fresh));
  EXPECT_EQ(test::mode_of(m_dir / "fresh"), 0700U);
}

} // namespace
} // namespace skarvel::restore
