/*
 * Checks the command-line grammar with two tables: lines that must give a command record, and
 * lines the parser must settle itself with an exit status. Both tables go through `parse_args`,
 * which calls `parse` on a made-up argv while stdout and stderr are captured, so a case can judge
 * the printed text along with the result. An accepted line must print nothing, and a function
 * stored in its row then reads the record through `as<T>`. A settled line is compared by its
 * status and by the start of each stream. Row names become part of the test names, so they must be
 * unique within a table.
 */
#include "src/cli.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skarvel::cli {
namespace {

// Keeps the result together with the text of each stream, because the status alone does not show
// whether the help or message went to the right one.
struct ParseOutcome {
  Parsed parsed;
  std::string out;
  std::string err;
};

// Runs the parser in this process on `args`, which leave out the program name. They are taken by
// value so that the name can be put in front without changing the row's own list. An empty list
// becomes an argv of one entry, which is how the no_arguments row is run.
ParseOutcome parse_args(std::vector<std::string> args) {
  // Has to come before the pointers are collected: inserting moves the strings, and pointers taken
  // earlier would no longer be valid.
  args.insert(args.begin(), "skarvel");
  // The pointers borrow from `args`, which lives until the function returns and so outlasts the
  // call to `parse`. No null pointer closes the vector; the count passed with it is the only mark
  // of its end.
  std::vector<const char*> argv;
  // The loop variable must be a reference. A copy would be destroyed after each turn and leave its
  // pointer in argv dangling.
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  // GoogleTest allows one capture per stream at a time, so each start here needs its matching read
  // below before the next line is parsed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Parsed parsed = parse(static_cast<int>(argv.size()), argv.data());
  // The texts start empty because they can be read only after the parser has returned; reading
  // them also ends the capture and gives the streams back to the test log.
  ParseOutcome outcome{std::move(parsed), "", ""};
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

// A line that must be accepted, with the values expected outside the command record (`config`,
// `quiet`) and a function for the record itself.
struct AcceptCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> config; // nothing: no -c, the command looks for the file
  // Reports through GoogleTest expectations instead of a return value. Each row must set it, since
  // calling an empty std::function throws.
  std::function<void(const Command&)> expect;
  // Last and with a default, so a row without -q can end at `expect` and still check that quiet
  // stays off.
  bool quiet = false;
};

// Reads the record as T. The wrong command type is reported as a failure, but the caller still
// gets a usable reference, so the remaining checks of the row run. The reference normally points
// into `command` and is valid only as long as that is.
template <typename T> const T& as(const Command& command) {
  EXPECT_TRUE(command.holds<T>());
  // Static because the function returns a reference: a local default would be gone by the time the
  // caller reads it. There is one such object for each T, and T must be default constructible.
  static const T fallback{};
  const T* value = command.get_if<T>();
  return value == nullptr ? fallback : *value;
}

class CliAccepts : public testing::TestWithParam<AcceptCase> {};

// The checks common to the accepted lines come first; the row's own function runs last, on a
// record that is known to exist.
TEST_P(CliAccepts, ParsesIntoTheRecord) {
  const AcceptCase& c = GetParam();
  const ParseOutcome outcome = parse_args(c.args);
  // Must be an ASSERT: after a settled status the std::get below would throw. The captured stderr
  // is added to the failure, so the log shows why the parser refused the line.
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome.parsed)) << outcome.err;
  const Cli& cli = std::get<Cli>(outcome.parsed);
  // Compares optionals, so a row with std::nullopt also fails if the parser fills in a path of its
  // own when no -c is given.
  EXPECT_EQ(cli.config, c.config);
  EXPECT_EQ(cli.quiet, c.quiet);
  // Accepting a line has to be silent on both streams; a notice printed during parsing would fail
  // each row of this table.
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  c.expect(cli.command);
}

using Strings = std::vector<std::string>;

// Rows cover where options may stand as well as their values. -c and -q work before the command,
// after it, and between `secrets` and its subcommand; when -c is given twice, the deeper one wins,
// so `-c a.toml prune -c b.toml` yields b.toml. Short options can be bundled: `-qc b.toml` sets
// quiet and takes b.toml as the path. Ports are tested at both ends of their range, 0 and 65535,
// and `022` must be read as decimal 22, not as octal 18.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CliAccepts,
    testing::Values(
        AcceptCase{"init_defaults",
                   {"init"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_FALSE(as<Init>(c).force); }},
        AcceptCase{"init_force",
                   {"init", "--force"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_TRUE(as<Init>(c).force); }},
        AcceptCase{"config_before_command",
                   {"-c", "other.toml", "run"},
                   "other.toml",
                   [](const Command& c) { EXPECT_FALSE(as<Run>(c).target.has_value()); }},
        AcceptCase{"config_after_command",
                   {"run", "-c", "other.toml"},
                   "other.toml",
                   [](const Command& c) { EXPECT_FALSE(as<Run>(c).dry_run); }},
        AcceptCase{"config_long_with_equals",
                   {"--config=~/x.toml", "verify"},
                   "~/x.toml",
                   [](const Command& c) { EXPECT_FALSE(as<Verify>(c).target.has_value()); }},
        AcceptCase{"short_options_with_equals",
                   {"-c=other.toml", "check", "-t=nas", "-s=2024-01-01T00-00-00"},
                   "other.toml",
                   [](const Command& c) {
                     // One equals sign directly after a short option is a separator and is
                     // dropped, so `-t=nas` gives "nas". In the next row `-ta=b` has its value
                     // attached already, so the sign belongs to it and the target is "a=b".
                     EXPECT_EQ(as<Check>(c).target, "nas");
                     EXPECT_EQ(as<Check>(c).snapshot, "2024-01-01T00-00-00");
                   }},
        AcceptCase{"short_option_attached_keeps_equals_inside",
                   {"list", "-ta=b"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_EQ(as<List>(c).target, "a=b"); }},
        AcceptCase{"config_after_secrets_subcommand",
                   {"secrets", "set", "-t", "nas", "-c", "other.toml"},
                   "other.toml",
                   [](const Command& c) {
                     // The -c here follows the nested subcommand, yet it has to end up in
                     // Cli::config and not disturb the subcommand's own options. `field` was not
                     // given and keeps the default of the record.
                     const auto& set = as<SecretsSet>(c);
                     EXPECT_EQ(set.target, "nas");
                     EXPECT_EQ(set.field, "password");
                     EXPECT_FALSE(set.stdin);
                   }},
        AcceptCase{"config_between_secrets_and_subcommand",
                   {"secrets", "-c", "s.toml", "migrate", "--dry-run"},
                   "s.toml",
                   [](const Command& c) { EXPECT_TRUE(as<SecretsMigrate>(c).dry_run); }},
        AcceptCase{"deepest_config_wins",
                   {"-c", "a.toml", "prune", "-c", "b.toml"},
                   "b.toml",
                   [](const Command& c) { EXPECT_FALSE(as<Prune>(c).dry_run); }},
        AcceptCase{"recommend_defaults",
                   {"recommend"},
                   std::nullopt,
                   [](const Command& c) {
                     // A bare `recommend` is complete: the name falls back to the record's
                     // default, and nothing is to be written unless --write is given.
                     EXPECT_EQ(as<Recommend>(c).name, "essentials");
                     EXPECT_FALSE(as<Recommend>(c).write);
                   }},
        AcceptCase{"recommend_name_write",
                   {"recommend", "--name", "home", "--write"},
                   std::nullopt,
                   [](const Command& c) {
                     EXPECT_EQ(as<Recommend>(c).name, "home");
                     EXPECT_TRUE(as<Recommend>(c).write);
                   }},
        AcceptCase{"list_target",
                   {"list", "--target", "nas"},
                   std::nullopt,
                   [](const Command& c) {
                     EXPECT_EQ(as<List>(c).target, "nas");
                     EXPECT_FALSE(as<List>(c).json);
                   }},
        AcceptCase{"list_every_target_as_json",
                   {"list", "--json"},
                   std::nullopt,
                   [](const Command& c) {
                     // `list` may leave out the target. The empty optional is what tells the
                     // command that no single target was chosen.
                     EXPECT_FALSE(as<List>(c).target.has_value());
                     EXPECT_TRUE(as<List>(c).json);
                   }},
        AcceptCase{"log_defaults",
                   {"log"},
                   std::nullopt,
                   [](const Command& c) {
                     EXPECT_FALSE(as<Log>(c).target.has_value());
                     // An absent -n stays an empty optional instead of 0 or some default count, so
                     // the command can tell "no limit given" from a number.
                     EXPECT_FALSE(as<Log>(c).limit.has_value());
                     EXPECT_FALSE(as<Log>(c).json);
                   }},
        AcceptCase{"log_everything_given",
                   {"log", "-t", "nas", "-n", "007", "--json"},
                   std::nullopt,
                   [](const Command& c) {
                     EXPECT_EQ(as<Log>(c).target, std::optional<std::string>("nas"));
                     // Leading zeros are accepted and the count is read as decimal, so "007" is 7.
                     EXPECT_EQ(as<Log>(c).limit, std::optional<std::size_t>(7));
                     EXPECT_TRUE(as<Log>(c).json);
                   }},
        AcceptCase{"log_count_beyond_any_history_means_all",
                   {"log", "-n", "99999999999999999999999"},
                   std::nullopt,
                   [](const Command& c) {
                     // A count too large for std::size_t is clamped to the maximum instead of
                     // being refused. The 23-digit number here exceeds even a 64-bit value, which
                     // has at most 20 digits, so the limit becomes max().
                     EXPECT_EQ(as<Log>(c).limit,
                               std::optional<std::size_t>(std::numeric_limits<std::size_t>::max()));
                   }},
        AcceptCase{"quiet_before_command",
                   {"-q", "run"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_FALSE(as<Run>(c).dry_run); },
                   true},
        AcceptCase{"quiet_long_after_command_with_config",
                   {"prune", "--quiet", "-c", "q.toml"},
                   "q.toml",
                   [](const Command& c) { EXPECT_FALSE(as<Prune>(c).dry_run); },
                   true},
        AcceptCase{"quiet_between_secrets_and_subcommand",
                   {"secrets", "-q", "check"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_FALSE(as<SecretsCheck>(c).target.has_value()); },
                   true},
        AcceptCase{"quiet_bundled_with_config",
                   {"-qc", "b.toml", "log"},
                   "b.toml",
                   [](const Command& c) { EXPECT_FALSE(as<Log>(c).json); },
                   true},
        AcceptCase{"check_target_snapshot",
                   {"check", "-t", "nas", "-s", "2024-05-01T10-00-00"},
                   std::nullopt,
                   [](const Command& c) {
                     EXPECT_EQ(as<Check>(c).target, std::optional<std::string>("nas"));
                     EXPECT_EQ(as<Check>(c).snapshot,
                               std::optional<std::string>("2024-05-01T10-00-00"));
                   }},
        AcceptCase{"restore_defaults",
                   {"restore", "-t", "nas", "--to", "out"},
                   std::nullopt,
                   [](const Command& c) {
                     // The line gives just the two options `restore` cannot do without; the second
                     // table shows it refused when either is missing. What remains must keep its
                     // defaults.
                     const Restore& r = as<Restore>(c);
                     EXPECT_EQ(r.target, "nas");
                     EXPECT_EQ(r.to, "out");
                     EXPECT_FALSE(r.snapshot.has_value());
                     EXPECT_TRUE(r.paths.empty());
                     EXPECT_FALSE(r.dry_run);
                     EXPECT_FALSE(r.force);
                     EXPECT_FALSE(r.progress);
                   }},
        AcceptCase{"restore_everything_given",
                   {"restore", "--target", "nas", "-s", "2024-05-01T10-00-00", "--path",
                    "Documents/a b.txt", "--to", "/tmp/out", "--path", "Music/", "--dry-run",
                    "--force", "--progress", "-c", "r.toml"},
                   "r.toml",
                   [](const Command& c) {
                     const Restore& r = as<Restore>(c);
                     EXPECT_EQ(r.snapshot, std::optional<std::string>("2024-05-01T10-00-00"));
                     // --path is repeatable with one value each time, and the values are kept in
                     // the order given even with --to between them. The space inside the first
                     // path and the slash at the end of the second must survive unchanged.
                     EXPECT_EQ(r.paths, (Strings{"Documents/a b.txt", "Music/"}));
                     EXPECT_EQ(r.to, "/tmp/out");
                     EXPECT_TRUE(r.dry_run);
                     EXPECT_TRUE(r.force);
                     EXPECT_TRUE(r.progress);
                   }},
        AcceptCase{"secrets_check_all",
                   {"secrets", "check"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_FALSE(as<SecretsCheck>(c).target.has_value()); }},
        AcceptCase{"secrets_set_field_stdin",
                   {"secrets", "set", "-t", "nas", "--field", "crypt_salt", "--stdin"},
                   std::nullopt,
                   [](const Command& c) {
                     // A given --field replaces the default "password" and reaches the record as
                     // typed.
                     EXPECT_EQ(as<SecretsSet>(c).field, "crypt_salt");
                     EXPECT_TRUE(as<SecretsSet>(c).stdin);
                   }},
        AcceptCase{"run_progress_with_a_target",
                   {"run", "--progress", "-t", "nas"},
                   std::nullopt,
                   [](const Command& c) {
                     // --progress takes no value, so the -t that follows is read as the next
                     // option and not as its argument.
                     EXPECT_TRUE(as<Run>(c).progress);
                     EXPECT_EQ(as<Run>(c).target, std::optional<std::string>("nas"));
                   }},
        AcceptCase{"run_adhoc_defaults",
                   {"run", "--dry-run"},
                   std::nullopt,
                   [](const Command& c) {
                     // No target and no ad-hoc option is still a valid line for the parser;
                     // whether `run` can work with it is left to the command.
                     const Run& run = as<Run>(c);
                     EXPECT_TRUE(run.dry_run);
                     EXPECT_FALSE(run.progress);
                     // Backend and port are plain values with defaults, not optionals. The record
                     // therefore cannot tell a typed `--port 22` from no --port at all, while
                     // host, dest and password can show that they were not given.
                     EXPECT_EQ(run.adhoc.backend, "ssh");
                     EXPECT_EQ(run.adhoc.port, 22);
                     EXPECT_FALSE(run.adhoc.host.has_value());
                     EXPECT_FALSE(run.adhoc.dest.has_value());
                     EXPECT_FALSE(run.adhoc.password.has_value());
                     EXPECT_TRUE(run.adhoc.sources.empty());
                     EXPECT_FALSE(run.adhoc.strict_host_key);
                   }},
        AcceptCase{
            "run_repeated_options_keep_order",
            {"run", "--source", "b", "--exclude", "*.tmp", "--source", "a", "--exclude", " x "},
            std::nullopt,
            [](const Command& c) {
              // Order is kept as typed, "b" before "a", and each list collects only its own option
              // although the two alternate on the line. The blanks around " x " stay, so patterns
              // are not trimmed.
              EXPECT_EQ(as<Run>(c).adhoc.sources, (Strings{"b", "a"}));
              EXPECT_EQ(as<Run>(c).adhoc.excludes, (Strings{"*.tmp", " x "}));
            }},
        AcceptCase{"run_every_adhoc_option",
                   {"run",
                    "--host",
                    "nas:2222",
                    "--backend",
                    "FTP",
                    "--port",
                    "2121",
                    "--user",
                    "me",
                    "--key",
                    "~/.ssh/k",
                    "--password",
                    "",
                    "--dest",
                    "/b",
                    "--source",
                    "/s",
                    "--name",
                    "n",
                    "--bwlimit",
                    "2M",
                    "--strict-host-key",
                    "--crypt-password",
                    "cp",
                    "--crypt-salt",
                    "cs"},
                   std::nullopt,
                   [](const Command& c) {
                     const AdHoc& a = as<Run>(c).adhoc;
                     // The parser stores the text as given and does not split it: the 2222 stays
                     // part of the host, while `port` takes 2121 from --port. Sorting out the two
                     // is the command's task.
                     EXPECT_EQ(a.host, std::optional<std::string>("nas:2222"));
                     // The case of the letters is kept, and the name is not checked against a list
                     // of backends at this stage.
                     EXPECT_EQ(a.backend, "FTP");
                     EXPECT_EQ(a.port, 2121);
                     EXPECT_EQ(a.user, std::optional<std::string>("me"));
                     EXPECT_EQ(a.key, std::optional<std::string>("~/.ssh/k"));
                     EXPECT_EQ(a.password, std::optional<std::string>(""));
                     EXPECT_EQ(a.dest, std::optional<std::string>("/b"));
                     EXPECT_EQ(a.name, std::optional<std::string>("n"));
                     // Kept as text too; the suffix is not turned into a number by the parser.
                     EXPECT_EQ(a.bwlimit, std::optional<std::string>("2M"));
                     EXPECT_TRUE(a.strict_host_key);
                     EXPECT_EQ(a.crypt_password, std::optional<std::string>("cp"));
                     EXPECT_EQ(a.crypt_salt, std::optional<std::string>("cs"));
                   }},
        AcceptCase{"run_empty_host_is_present",
                   {"run", "--host", "", "--dest="},
                   std::nullopt,
                   [](const Command& c) {
                     // An option with an empty value counts as given. `--dest=` has nothing after
                     // the sign, yet the optional is filled with an empty string, so code that
                     // asks has_value() sees it as present and must check for emptiness
                     // separately.
                     EXPECT_EQ(as<Run>(c).adhoc.host, std::optional<std::string>(""));
                     EXPECT_EQ(as<Run>(c).adhoc.dest, std::optional<std::string>(""));
                   }},
        AcceptCase{"port_zero",
                   {"run", "--port", "0"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_EQ(as<Run>(c).adhoc.port, 0); }},
        AcceptCase{"port_highest",
                   {"run", "--port=65535"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_EQ(as<Run>(c).adhoc.port, 65535); }},
        AcceptCase{"port_leading_zero_is_decimal",
                   {"run", "--port", "022"},
                   std::nullopt,
                   [](const Command& c) { EXPECT_EQ(as<Run>(c).adhoc.port, 22); }}),
    [](const testing::TestParamInfo<AcceptCase>& param) { return param.param.name; });

// A line that ends in the parser. The two prefixes say on which stream text is due, and an empty
// one has a meaning of its own, explained at each field.
struct StatusCase {
  std::string name;
  std::vector<std::string> args;
  // In this table 0 goes with help and version, and 2 with refused or incomplete lines.
  int status;
  // Start of stdout ("" = must be empty).
  std::string out_prefix;
  // Start of stderr. "" = empty after help and version, and for a rejected command line some
  // message followed by the usage hint.
  std::string err_prefix;
};

// First line of the general help. It is expected on stdout when help was asked for, and on stderr
// when the program is called without arguments.
const std::string top_help = "Skarvel — snapshot backup over SSH/rsync and rclone\n";
// Closing line of an error message. Rows that append it to their prefix pin the whole message up
// to the hint, and the test uses it to recognise an error whose wording is left open.
const std::string usage_hint = "Run with --help for more information.\n";

class CliEndsInParser : public testing::TestWithParam<StatusCase> {};

// Checks status, stdout and stderr in turn. Only a wrong kind of result stops the test early, so
// one run can report a wrong status and wrong texts together.
TEST_P(CliEndsInParser, SettlesTheStatus) {
  const StatusCase& c = GetParam();
  const ParseOutcome outcome = parse_args(c.args);
  // Stops here when the line was accepted after all, because reading the status from a parsed Cli
  // would throw.
  ASSERT_TRUE(std::holds_alternative<int>(outcome.parsed));
  EXPECT_EQ(std::get<int>(outcome.parsed), c.status);
  // An empty prefix is the stricter case, as stdout must then be exactly empty. A given prefix
  // fixes only the beginning, so the rest of a help text or version line can change without
  // touching the table.
  if (c.out_prefix.empty()) {
    EXPECT_EQ(outcome.out, "");
  } else {
    EXPECT_TRUE(outcome.out.starts_with(c.out_prefix)) << outcome.out;
  }
  // Status 0 means the text was asked for and belongs on stdout, so nothing may appear on stderr.
  if (c.err_prefix.empty() && c.status == 0) {
    EXPECT_EQ(outcome.err, "");
  } else if (c.err_prefix.empty()) {
    // The size test demands at least one character before the hint: a refusal that prints the hint
    // alone, without saying what was wrong, fails even though it ends correctly.
    EXPECT_TRUE(outcome.err.size() > usage_hint.size() && outcome.err.ends_with(usage_hint))
        << outcome.err;
  } else {
    // Used both for exact messages and for help shown on stderr; in either case text after the
    // prefix is not compared.
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
  }
}

// A bare `secrets` prints its help on stderr, but once -c or -q is present the missing subcommand
// is reported as an error; both give status 2. Flags refuse a value in whatever form, so
// `--dry-run=true` and `--force=` fail like `--dry-run=x`. Ports must be plain decimal digits
// within range: 70000 is above 65535, and "-1", "0x16" and " 22" are refused for their form or
// sign. -V is known only before a command, so `run -V` is an error.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CliEndsInParser,
    testing::Values(
        StatusCase{"no_arguments", {}, 2, "", top_help},
        StatusCase{"secrets_alone",
                   {"secrets"},
                   2,
                   "",
                   "Manage where target secrets are stored (config file, env var, OS keyring)\n"},
        StatusCase{"help_flag", {"--help"}, 0, top_help, ""},
        StatusCase{"help_flag_of_subcommand",
                   {"secrets", "set", "-h"},
                   0,
                   "Store a secret in the OS keyring and point the config at it\n",
                   ""},
        StatusCase{"help_command", {"help"}, 0, top_help, ""},
        StatusCase{"help_command_of_prune",
                   {"help", "prune"},
                   0,
                   "Delete old snapshots according to the target's retention policy\n",
                   ""},
        StatusCase{"help_command_nested",
                   {"help", "secrets", "set"},
                   0,
                   "Store a secret in the OS keyring and point the config at it\n",
                   ""},
        StatusCase{"help_command_unknown", {"help", "backup"}, 2, "", ""},
        StatusCase{"version", {"-V"}, 0, "skarvel 0.3.1 (", ""},
        StatusCase{"version_long", {"--version"}, 0, "skarvel 0.3.1 (", ""},
        StatusCase{"version_not_on_subcommand", {"run", "-V"}, 2, "", ""},
        StatusCase{"missing_command", {"-c", "x.toml"}, 2, "", "A subcommand is required\n"},
        StatusCase{"secrets_with_options_but_no_subcommand",
                   {"secrets", "-c", "x.toml"},
                   2,
                   "",
                   "A subcommand is required\n"},
        StatusCase{"unknown_command", {"backup"}, 2, "", ""},
        StatusCase{"unknown_option", {"run", "--hots", "x"}, 2, "", ""},
        StatusCase{"missing_value", {"run", "--target"}, 2, "", ""},
        StatusCase{"missing_config_value", {"run", "-c"}, 2, "", ""},
        StatusCase{"log_count_zero",
                   {"log", "-n", "0"},
                   2,
                   "",
                   "-n: '0' is not a count (a whole number from 1 up)\n" + usage_hint},
        StatusCase{"log_count_negative", {"log", "-n", "-3"}, 2, "", ""},
        StatusCase{"log_count_not_a_number",
                   {"log", "-n", "ten"},
                   2,
                   "",
                   "-n: 'ten' is not a count (a whole number from 1 up)\n" + usage_hint},
        StatusCase{"quiet_with_value", {"--quiet=yes", "run"}, 2, "", ""},
        StatusCase{"secrets_quiet_but_no_subcommand",
                   {"secrets", "-q"},
                   2,
                   "",
                   "A subcommand is required\n"},
        StatusCase{
            "restore_needs_target", {"restore", "--to", "out"}, 2, "", "--target is required\n"},
        StatusCase{"restore_needs_to", {"restore", "-t", "nas"}, 2, "", "--to is required\n"},
        StatusCase{"restore_path_takes_one_value",
                   {"restore", "-t", "nas", "--to", "out", "--path", "a", "b"},
                   2,
                   "",
                   ""},
        StatusCase{"restore_help",
                   {"help", "restore"},
                   0,
                   "Copy a snapshot, or paths inside it, back to this machine\n",
                   ""},
        StatusCase{"secrets_set_needs_target",
                   {"secrets", "set", "--stdin"},
                   2,
                   "",
                   "--target is required\n"},
        StatusCase{"port_too_large",
                   {"run", "--port", "70000"},
                   2,
                   "",
                   "--port: '70000' is not a port number (an integer from 0 to 65535)\n" +
                       usage_hint},
        StatusCase{"port_not_a_number",
                   {"run", "--port", "abc"},
                   2,
                   "",
                   "--port: 'abc' is not a port number (an integer from 0 to 65535)\n" +
                       usage_hint},
        StatusCase{"port_negative", {"run", "--port", "-1"}, 2, "", ""},
        StatusCase{"port_hex", {"run", "--port", "0x16"}, 2, "", ""},
        StatusCase{"port_blank", {"run", "--port", " 22"}, 2, "", ""},
        StatusCase{"flag_with_value",
                   {"run", "--dry-run=x"},
                   2,
                   "",
                   "--dry-run: this flag takes no value (got 'x')\n" + usage_hint},
        StatusCase{"flag_with_true", {"run", "--dry-run=true"}, 2, "", ""},
        StatusCase{"flag_with_empty_value", {"init", "--force="}, 2, "", ""},
        StatusCase{"nested_flag_with_value", {"secrets", "set", "-t", "a", "--stdin=1"}, 2, "", ""},
        StatusCase{"second_command", {"run", "list"}, 2, "", ""},
        StatusCase{"help_is_no_option", {"run", "--help=x"}, 2, "", ""}),
    [](const testing::TestParamInfo<StatusCase>& param) { return param.param.name; });

} // namespace
} // namespace skarvel::cli
