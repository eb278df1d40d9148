// The command line as a user meets it: exit statuses, help and version output, where `-c`
// may stand, the askpass mode and the single error line of a failing command.
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace skarvel {
namespace {

using test::run_skarvel;
using test::SkarvelRun;
using test::TempDir;

// Starts skarvel as a separate command for each case and compares its exit status, standard output
// and standard error with literal expectations. The braces given to `run_skarvel` hold the
// arguments, the working directory, the environment pairs and the text for standard input, in that
// order. Usage errors and the first line of help pages are table rows run through the
// parameterised `ExitStatus` suite; the plain tests below it look into page contents, files left
// on disk and special modes. Runs happen inside a `TempDir`, so relative paths such as
// `other.toml` land there and the tests can look for them afterwards.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The newline is dropped and a final one adds no empty element: "a\nb\n" and "a\nb" both give
  // two lines, and empty text gives none. A test that cares about the closing newline has to look
  // at the raw text.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Compared with a whole line, so a change to the program's description must be repeated here.
// Top-level help is expected to open with it on whichever stream it goes to.
const std::string about = "Skarvel — snapshot backup over SSH/rsync and rclone";
// The second and last line on stderr whenever the parser rejects a command line.
const std::string usage_hint = "Run with --help for more information.";

// `none` means that no help page is printed, not that the run is silent: such rows still expect
// two lines on stderr.
enum class Stream { none, out, err };

struct StatusRow {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::vector<std::string> args;
  // In the table below, 0 goes with help that was asked for and 2 with a command line that is
  // incomplete or wrong. Status 1, for a well-formed command that fails, is covered by the later
  // tests.
  int status;
  Stream help;            // where the help text appears (starts with `first_line`)
  std::string first_line; // first line of the help, or of the error on stderr
};

// Adds no state; it only ties the rows to the test body. Each row runs as a test of its own, so a
// fatal assertion ends that row and the others still run.
class ExitStatus : public testing::TestWithParam<StatusRow> {};

TEST_P(ExitStatus, MatchesTheRow) {
  const StatusRow& row = GetParam();
  TempDir dir;
  const process::Exit exit = run_skarvel({row.args, dir.path(), {}, ""});
  // Not fatal, so the streams are still compared after a wrong status; both are printed because
  // the reason may be on either.
  EXPECT_EQ(exit.code, row.status) << exit.out << exit.err;
  const std::vector<std::string> out = lines_of(exit.out);
  const std::vector<std::string> err = lines_of(exit.err);
  switch (row.help) {
  case Stream::out:
    // Must be fatal: `front()` on an empty vector is undefined behaviour.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), row.first_line);
    EXPECT_EQ(exit.err, "");
    break;
  // Help shown because a command was missing, as with no arguments or `secrets` alone: the same
  // page opening, but on stderr, with stdout left empty.
  case Stream::err:
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.front(), row.first_line);
    EXPECT_EQ(exit.out, "");
    break;
  case Stream::none:
    // A rejected command line: the parser's message, then the usage hint, nothing on stdout.
    EXPECT_EQ(exit.out, "");
    // Exactly two, so an extra line of output fails the row as well. It is fatal because the next
    // checks index both elements.
    ASSERT_EQ(err.size(), 2U) << exit.err;
    EXPECT_EQ(err[0], row.first_line);
    EXPECT_EQ(err[1], usage_hint);
    break;
  }
}

// The rows cover `help` in front of a command and inside a group: `help secrets set` and `secrets
// help set` must open with the same line as `secrets set -h`. Value checks are probed just outside
// or far from their range: a count of 0 where 1 is the least, a port of 70000 where 65535 is the
// most. `--dry-run=true` is refused like `--dry-run=x`, so a flag accepts no value even when it
// looks like a boolean. The lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExitStatus,
    testing::Values(
        StatusRow{"help_top", {"--help"}, 0, Stream::out, about},
        StatusRow{"help_short", {"-h"}, 0, Stream::out, about},
        StatusRow{"help_of_run",
                  {"run", "--help"},
                  0,
                  Stream::out,
                  "Run backup for all targets, a selected one, or an ad-hoc target from flags"},
        StatusRow{"help_of_secrets_set",
                  {"secrets", "set", "-h"},
                  0,
                  Stream::out,
                  "Store a secret in the OS keyring and point the config at it"},
        StatusRow{"help_command", {"help"}, 0, Stream::out, about},
        StatusRow{"help_command_prune",
                  {"help", "prune"},
                  0,
                  Stream::out,
                  "Delete old snapshots according to the target's retention policy"},
        StatusRow{"help_command_secrets_set",
                  {"help", "secrets", "set"},
                  0,
                  Stream::out,
                  "Store a secret in the OS keyring and point the config at it"},
        StatusRow{"help_command_under_secrets",
                  {"secrets", "help"},
                  0,
                  Stream::out,
                  "Manage where target secrets are stored (config file, env var, OS keyring)"},
        StatusRow{"help_command_under_secrets_set",
                  {"secrets", "help", "set"},
                  0,
                  Stream::out,
                  "Store a secret in the OS keyring and point the config at it"},
        StatusRow{"no_arguments", {}, 2, Stream::err, about},
        StatusRow{"secrets_alone",
                  {"secrets"},
                  2,
                  Stream::err,
                  "Manage where target secrets are stored (config file, env var, OS keyring)"},
        StatusRow{
            "missing_command", {"-c", "other.toml"}, 2, Stream::none, "A subcommand is required"},
        StatusRow{"unknown_command",
                  {"backup"},
                  2,
                  Stream::none,
                  "The following argument was not expected: backup"},
        StatusRow{"unknown_option",
                  {"verify", "--all"},
                  2,
                  Stream::none,
                  "The following argument was not expected: --all"},
        StatusRow{"missing_value",
                  {"run", "--target"},
                  2,
                  Stream::none,
                  "--target: 1 required TARGET missing"},
        StatusRow{"log_count_zero",
                  {"log", "-n", "0"},
                  2,
                  Stream::none,
                  "-n: '0' is not a count (a whole number from 1 up)"},
        StatusRow{"secrets_set_without_target",
                  {"secrets", "set"},
                  2,
                  Stream::none,
                  "--target is required"},
        StatusRow{"port_too_large",
                  {"run", "--port", "70000"},
                  2,
                  Stream::none,
                  "--port: '70000' is not a port number (an integer from 0 to 65535)"},
        StatusRow{"port_not_a_number",
                  {"run", "--port", "abc"},
                  2,
                  Stream::none,
                  "--port: 'abc' is not a port number (an integer from 0 to 65535)"},
        StatusRow{"flag_with_value",
                  {"run", "--dry-run=x"},
                  2,
                  Stream::none,
                  "--dry-run: this flag takes no value (got 'x')"},
        StatusRow{"flag_with_true",
                  {"prune", "--dry-run=true"},
                  2,
                  Stream::none,
                  "--dry-run: this flag takes no value (got 'true')"},
        StatusRow{"version_on_subcommand",
                  {"init", "--version"},
                  2,
                  Stream::none,
                  "The following argument was not expected: --version"}),
    [](const testing::TestParamInfo<StatusRow>& param) { return param.param.name; });

TEST(Help, ListsEveryCommandAndOption) {
  TempDir dir;
  const auto top = run_skarvel({{"--help"}, dir.path(), {}, ""});
  for (const std::string_view text :
       {"Write an example config to start from",
        "Suggest what to back up on this machine (OS-aware), as a ready target",
        "Test the SSH connection, key, sources, and that the target is writable",
        "List the snapshots of every target, or of the one given with -t, newest first",
        "Show the history of backups and prunes (history.jsonl next to the config), newest first",
        "Verify a snapshot's contents against the current sources (by checksum)",
        "Copy a snapshot, or paths inside it, back to this machine",
        "Manage where target secrets are stored (config file, env var, OS keyring)",
        "Path to the config file. Default: ./skarvel.toml if it exists, else $SKARVEL_CONFIG, "
        "else $XDG_CONFIG_HOME/skarvel/skarvel.toml (~/.config/skarvel/skarvel.toml)",
        "-q,--quiet",
        "Print only warnings and errors: nothing on standard output, and nothing of what rsync, "
        "ssh and rclone print themselves (an error still quotes the tool's reason)"}) {
    // A plain substring search: the place on the page is free, but each text must appear unbroken.
    // Wrapping a long description over two lines would fail here.
    EXPECT_NE(top.out.find(text), std::string::npos) << text;
  }

  const auto run = run_skarvel({{"run", "--help"}, dir.path(), {}, ""});
  const std::vector<std::string> in_order = {"Ad-hoc target (no config file):",
                                             "--host HOST",
                                             "--backend BACKEND",
                                             "--port PORT",
                                             "--user USER",
                                             "--key KEY",
                                             "--password PASSWORD",
                                             "--dest DEST",
                                             "--source SOURCES",
                                             "--name NAME",
                                             "--exclude EXCLUDES",
                                             "--bwlimit BWLIMIT",
                                             "--strict-host-key",
                                             "--crypt-password CRYPT_PASSWORD",
                                             "--crypt-salt CRYPT_SALT"};
  // Offset where the next search begins. Moving it forward with each match turns the substring
  // checks into an order check: an option that appears only before its predecessor is not found.
  std::size_t at = 0;
  for (const std::string_view text : in_order) {
    const std::size_t found = run.out.find(text, at);
    // Fatal because a failed search returns `npos`, and continuing from there would make every
    // later option fail too.
    ASSERT_NE(found, std::string::npos) << text << " after offset " << at;
    at = found;
  }
  for (const std::string_view text :
       {"Show what would be done without transferring anything",
        "Ad-hoc: login password / key passphrase / FTP password. WARNING: a value here is "
        "visible to other local users in `ps` and /proc/<pid>/cmdline — prefer the "
        "SKARVEL_PASSWORD environment variable",
        "Ad-hoc: snapshot folder name under --dest (default: the host, else \"adhoc\")",
        "Ad-hoc: backend — ssh (default), rclone, ftp, s3 or local (a disk of this machine)",
        "Ad-hoc: encrypt the destination at rest (rclone/ftp) with this passphrase. Same leak "
        "warning as --password — prefer SKARVEL_CRYPT_PASSWORD"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }

  // Asks for the page of a nested command through `help`, and checks that the option for the
  // config file is listed there as well, not just at the top level.
  const auto check = run_skarvel({{"help", "secrets", "check"}, dir.path(), {}, ""});
  EXPECT_NE(check.out.find("Check that every secret the config references can be read right "
                           "now. Run this from the same environment as your scheduled backups "
                           "— a keyring that works in your desktop session is often "
                           "unreachable from cron"),
            std::string::npos);
  EXPECT_NE(check.out.find("Path to the config file"), std::string::npos);
}

TEST(Help, DocumentsRestore) {
  TempDir dir;
  const auto help = run_skarvel({{"restore", "--help"}, dir.path(), {}, ""});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(lines_of(help.out).front(),
            "Copy a snapshot, or paths inside it, back to this machine");
  for (const std::string_view text :
       {"-t,--target TARGET", "-s,--snapshot SNAPSHOT",
        "Snapshot timestamp to restore. Defaults to the latest", "--path PATH",
        "A file or folder inside the snapshot to restore, relative to it, e.g. "
        "Documents/report.txt. Repeat for several; default: everything",
        "--to DIR", "Directory on this machine to restore into", "--dry-run",
        "Show what would be restored without writing anything", "--force",
        "Restore into a directory that is not empty; files with the same names are overwritten",
        "Path to the config file"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  // Listed after check and before prune.
  const auto top = run_skarvel({{"--help"}, dir.path(), {}, ""});
  // The newline, two spaces and trailing space tie the match to a row of the command list, so the
  // same word inside a description is not taken for the command.
  const auto check = top.out.find("\n  check ");
  const auto restore = top.out.find("\n  restore ");
  const auto prune = top.out.find("\n  prune ");
  // Without this, a missing `restore` would give `npos`, the largest value, and the first
  // comparison below could pass.
  ASSERT_NE(restore, std::string::npos) << top.out;
  EXPECT_LT(check, restore);
  EXPECT_LT(restore, prune);
}

TEST(Version, PrintsNameAndStampedVersion) {
  TempDir dir;
  for (const std::string flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    const auto exit = run_skarvel({{flag}, dir.path(), {}, ""});
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.err, "");
    // `regex_match` must consume the whole output, so one line with one newline is all that may be
    // printed. The version number is literal and has to be raised here with each release. In the
    // brackets come at least four lowercase hex digits or `unknown`, then a date checked only for
    // its shape: a month of 99 would match.
    EXPECT_TRUE(std::regex_match(
        exit.out, std::regex(R"(skarvel 0\.3\.1 \(([0-9a-f]{4,}|unknown), \d{4}-\d{2}-\d{2}\)\n)")))
        << exit.out;
  }
}

TEST(ConfigOption, AcceptedBeforeAndAfterTheCommand) {
  // `init` writes to the config path, so the file it creates shows which path was taken.
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"before", {"-c", "other.toml", "init"}},
      {"after", {"init", "-c", "other.toml"}},
      {"long form", {"init", "--config", "other.toml"}},
      {"attached", {"--config=other.toml", "init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case; in a shared one, `other.toml` from the first case would
    // satisfy the existence check of the rest.
    TempDir dir;
    const auto exit = run_skarvel({c.args, dir.path(), {}, ""});
    EXPECT_EQ(exit.code, 0) << exit.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "other.toml"));
    // Catches a run that ignored the option, or wrote to both places.
    EXPECT_FALSE(std::filesystem::exists(dir / "skarvel.toml"));
    EXPECT_EQ(lines_of(exit.out).front(), "Wrote example config to other.toml");
  }
}

TEST(ConfigOption, TildeIsNotExpanded) {
  TempDir dir;
  // The arguments are passed as they stand, so the program sees the tilde itself. `HOME` is the
  // temporary directory: expansion would create `x.toml` there, while the literal path needs a
  // folder named `~`, which does not exist, and the write fails.
  const auto exit =
      run_skarvel({{"init", "-c", "~/x.toml"}, dir.path(), {{"HOME", dir.path().string()}}, ""});
  EXPECT_EQ(exit.code, 1);
  // Only the prefix is fixed; the reason after it is left open.
  EXPECT_TRUE(exit.err.starts_with("error: could not write ~/x.toml: ")) << exit.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "x.toml"));
}

TEST(Askpass, AnswersFromTheEnvironmentWhateverTheCommandLine) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string out;
  };
  // The marker variable counts by its presence, even when empty. The secret is printed as it is,
  // trailing space included, plus a newline; without a secret not even the newline appears. `run
  // --port abc` is a usage error with status 2 in the table above, yet exits 0 here, which shows
  // that askpass mode comes before parsing. The invalid byte FF becomes U+FFFD, in UTF-8 EF BF BD.
  // The literals are split before `b` because a hex escape would otherwise swallow it as another
  // digit.
  const Case cases[] = {
      {"secret printed",
       {{"SKARVEL_ASKPASS", "1"}, {"SKARVEL_SSH_SECRET", "hunter2"}},
       {"Enter passphrase for key '/k':"},
       "hunter2\n"},
      {"empty marker still counts",
       {{"SKARVEL_ASKPASS", ""}, {"SKARVEL_SSH_SECRET", "pw with spaces "}},
       {},
       "pw with spaces \n"},
      {"no secret prints nothing", {{"SKARVEL_ASKPASS", "1"}}, {"run", "--port", "abc"}, ""},
      {"invalid utf-8 replaced",
       {{"SKARVEL_ASKPASS", "1"},
        {"SKARVEL_SSH_SECRET", "a\xff"
                               "b"}},
       {"--bogus"},
       "a\xEF\xBF\xBD"
       "b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto exit = run_skarvel({c.args, dir.path(), c.env, ""});
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.out, c.out);
    EXPECT_EQ(exit.err, "");
  }
}

TEST(FailingCommand, PrintsOneErrorLineAndExitsOne) {
  // No config file here, so every command that needs one fails before doing anything.
  const std::vector<std::vector<std::string>> commands = {
      {"verify"},
      {"run"},
      {"run", "-t", "nas", "--dry-run"},
      {"list", "-t", "nas"},
      {"list", "--json"},
      {"check"},
      {"restore", "-t", "nas", "--to", "out"},
      {"prune", "--dry-run"},
      {"secrets", "check"},
      {"secrets", "set", "-t", "nas", "--stdin"},
      {"secrets", "migrate", "--dry-run"},
  };
  for (const auto& args : commands) {
    // Labels the case with its first two words at most; the size check keeps `args[1]` from being
    // read for one-word commands such as `verify`.
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    TempDir dir;
    std::vector<std::string> with_config = args;
    // Appended after the command's own options, a position that `ConfigOption` shows to be
    // accepted. The directory is new, so the named file cannot exist.
    with_config.insert(with_config.end(), {"-c", "missing.toml"});
    // The input is meant for `secrets set --stdin`; the other commands are simply given the same
    // text.
    const auto exit = run_skarvel({with_config, dir.path(), {}, "s3cret\n"});
    // Status 1 rather than 2 also proves that the command line itself was accepted and the failure
    // came later.
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.out, "");
    const std::vector<std::string> err = lines_of(exit.err);
    ASSERT_EQ(err.size(), 1U) << exit.err;
    EXPECT_TRUE(err.front().starts_with("error: ")) << exit.err;
    // Checked on the raw text, since `lines_of` gives the same result with or without the final
    // newline.
    EXPECT_TRUE(exit.err.ends_with("\n"));
    // A failing command, including those that would edit the config, must not leave a new file at
    // the path it was given.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.toml"));
  }
}

} // namespace
} // namespace skarvel
