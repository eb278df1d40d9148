/*
 * Checks how hook lines become shell commands and how their endings become events, reasons and
 * warnings, without starting a process. A FakeRunner hands out prepared process::Exit values and
 * keeps the calls it received, while a Recorder keeps the events and the printed lines. The tests
 * for `before` and `after` feed endings through the runner, then compare the lines that were run
 * with what the sink was told. The two differ in control flow: `before` stops at a line that does
 * not succeed, `after` goes on to the next one.
 */
#include "engine/hooks.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_runner.hpp"
#include "tests/support/recorder.hpp"

namespace skarvel::hooks {
namespace {

using std::chrono::seconds;

// The stderr tail comes first because most failures are described there; a hook that spoke only on
// stdout needs an explicit empty first argument, as in `ended(75, {}, {"on battery power"})`.
process::Exit ended(int code, std::vector<std::string> err = {},
                    std::vector<std::string> out = {}) {
  process::Exit exit;
  exit.code = code;
  exit.err_tail = std::move(err);
  exit.out_tail = std::move(out);
  return exit;
}

// Leaves `code` at its default, so the signal and the timeout flag are all that describe this
// ending.
process::Exit signalled(int signal, bool timed_out = false) {
  process::Exit exit;
  exit.signal = signal;
  exit.timed_out = timed_out;
  return exit;
}

// The expected texts depend on these values: the 90 seconds come back as "1m 30s" in the timeout
// reasons, and DryRun::yes as SKARVEL_DRY_RUN=1.
Context nas_context() {
  return Context{.target = "nas",
                 .snapshot = "2024-03-07T21-05-09",
                 .dry_run = DryRun::yes,
                 .timeout = seconds(90),
                 .withheld = {"SKARVEL_PASSWORD", "NAS_PW"}};
}

// The hook lines the runner was asked to run, in order.
std::vector<std::string> lines_run(const test::FakeRunner& runner) {
  std::vector<std::string> lines;
  for (const auto& argv : runner.argvs({"/bin/sh", "-c"})) {
    // Index 2 is the hook line itself, after "/bin/sh" and "-c"; `at` throws if a call carried no
    // line.
    lines.push_back(argv.at(2));
  }
  return lines;
}

TEST(Hooks, CommandIsTheLineForShInAGroupOfItsOwnWithTheTargetsEnvironment) {
  const Context context = nas_context();
  // Without an Ending, as for a hook that runs before the backup, the environment has no
  // SKARVEL_OUTCOME and no SKARVEL_ERROR.
  const auto before = command("pg_dump -f /srv/db.dump app", context, std::nullopt, {});
  EXPECT_EQ(before.argv,
            (std::vector<std::string>{"/bin/sh", "-c", "pg_dump -f /srv/db.dump app"}));
  // Compared as an ordered list, so a reordered or additional variable fails here too.
  EXPECT_EQ(before.env, (std::vector<std::pair<std::string, std::string>>{
                            {"SKARVEL_TARGET", "nas"},
                            {"SKARVEL_SNAPSHOT", "2024-03-07T21-05-09"},
                            {"SKARVEL_DRY_RUN", "1"}}));
  EXPECT_EQ(before.unset, context.withheld);
  EXPECT_EQ(before.group, process::Group::own);
  EXPECT_EQ(before.timeout, seconds(90));
  EXPECT_EQ(before.in, process::In::null);
  EXPECT_EQ(before.out, process::Out::lines);
  EXPECT_EQ(before.err, process::Out::lines);
  // A program the hook leaves running must not hold the target's lock.
  EXPECT_EQ(before.bond, process::Bond::may_finish);

  Context real = context;
  real.dry_run = DryRun::no;
  // With an Ending, the outcome and its error follow the three common variables. A real run still
  // sets SKARVEL_DRY_RUN, to "0", so a hook can compare the value without testing whether it
  // exists.
  const auto after = command("true", real, Ending{Outcome::failed, "rsync failed (exit 11)"}, {});
  EXPECT_EQ(after.env, (std::vector<std::pair<std::string, std::string>>{
                           {"SKARVEL_TARGET", "nas"},
                           {"SKARVEL_SNAPSHOT", "2024-03-07T21-05-09"},
                           {"SKARVEL_DRY_RUN", "0"},
                           {"SKARVEL_OUTCOME", "failed"},
                           {"SKARVEL_ERROR", "rsync failed (exit 11)"}}));
  // The spellings are what hooks see in SKARVEL_OUTCOME, so changing one breaks scripts that
  // compare against it.
  for (const auto& [outcome, spelling] : {std::pair{Outcome::ok, "ok"},
                                          {Outcome::partial, "partial"},
                                          {Outcome::failed, "failed"},
                                          {Outcome::skipped, "skipped"}}) {
    EXPECT_EQ(to_string(outcome), spelling);
  }
}

// The two fixed names come first, then the referenced ones in the order the targets name them.
// NAS_PW is used by two targets but listed once, the blanks around " env:CLOUD_PASS " are dropped,
// and "keyring:" and "literal:env:NOT_A_VARIABLE" add nothing, since "env:" counts only at the
// start.
TEST(Hooks, SecretVariablesAreTheEnvReferencesOfEveryTarget) {
  Config config;
  Target nas;
  nas.name = "nas";
  nas.password = "env:NAS_PW";
  Target cloud;
  cloud.name = "cloud";
  cloud.password = "keyring:";
  cloud.crypt_password = " env:CLOUD_PASS ";
  cloud.crypt_salt = "env:NAS_PW";
  Target plain;
  plain.name = "plain";
  plain.password = "literal:env:NOT_A_VARIABLE";
  config.targets = {nas, cloud, plain};
  EXPECT_EQ(secret_variables(config),
            (std::vector<std::string>{"SKARVEL_PASSWORD", "SKARVEL_CRYPT_PASSWORD", "NAS_PW",
                                      "CLOUD_PASS"}));
}

TEST(Hooks, BeforeStopsAtTheFirstLineThatDoesNotSucceed) {
  // A `reason` of nullopt means that nothing stopped the run and all three lines are expected;
  // `skip` matters only when there is a reason.
  struct Case {
    const char* name;
    Result<process::Exit> second; // what the second of three lines gets
    std::optional<std::string> reason;
    bool skip;
  };
  // Each reason is built from the ending and, where there is one, the last line of output: of the
  // two stderr lines after exit 3 only "pg_dump: error: connection refused" is quoted, and with no
  // output the text ends after "(exit 1)".
  const Case cases[] = {
      {"all succeed", ended(0), std::nullopt, false},
      {"a failure, with its last line on stderr",
       ended(3, {"pg_dump: connecting", "pg_dump: error: connection refused"}),
       "before hook 'second' failed (exit 3): pg_dump: error: connection refused", false},
      {"a failure that said nothing", ended(1), "before hook 'second' failed (exit 1)", false},
      {"exit 75 skips, its last line as the reason", ended(75, {}, {"on battery power"}),
       "before hook 'second' asked to skip this backup (exit 75): on battery power", true},
      {"killed", signalled(SIGKILL), "before hook 'second' was killed by SIGKILL", false},
      {"out of time", signalled(SIGTERM, true),
       "before hook 'second' did not end within 1m 30s and was stopped", false},
      {"out of time, even when it then exits 75 or 0",
       [] {
         // Exit 75 alone would ask for a skip. With `timed_out` set as well, the row expects the
         // timeout reason and `skip` false, so the flag outranks the code.
         auto exit = ended(75);
         exit.timed_out = true;
         return exit;
       }(),
       "before hook 'second' did not end within 1m 30s and was stopped", false},
      {"could not be started", Error("No such file or directory"),
       "before hook 'second' could not be started: No such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRunner runner;
    // The third answer is used only when the second line succeeds; in the other rows it stays
    // unused because `before` has already stopped.
    runner.then(ended(0)).then(c.second).then(ended(0));
    test::Recorder sink;
    const auto stopped = before({"first", "second", "third"}, nas_context(), runner.runner(), sink);
    if (!c.reason) {
      EXPECT_FALSE(stopped);
      EXPECT_EQ(lines_run(runner), (std::vector<std::string>{"first", "second", "third"}));
      // There is no stop to look into here, and the checks below dereference `stopped`.
      continue;
    }
    // Fatal, because the next lines dereference the result; it also ends the loop, so later rows
    // are not tried.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->reason.message(), *c.reason);
    EXPECT_EQ(stopped->skip, c.skip);
    EXPECT_EQ(lines_run(runner), (std::vector<std::string>{"first", "second"}));
    const auto done = sink.reported_as<events::HookDone>();
    // One event for each line that was run, none for "third"; the indexing below relies on the
    // count.
    ASSERT_EQ(done.size(), 2U);
    EXPECT_TRUE(done[0].ok);
    // False for a skip as well: what tells a skip from a failure in the event is the missing
    // error.
    EXPECT_FALSE(done[1].ok);
    // The failure goes to the target's closing line; a skip is no error at all.
    EXPECT_EQ(done[1].error, c.skip ? std::nullopt : c.reason);
  }
}

TEST(Hooks, AfterRunsEveryLineAndEachFailureIsAWarning) {
  test::FakeRunner runner;
  runner.then(ended(2, {"umount: /mnt/db: not mounted"})).then(ended(0));
  test::Recorder sink;
  // The second hook contains a real line break, to show that it stays one hook and one shell
  // argument and is not split in two.
  after({"umount /mnt/db", "echo \"$SKARVEL_OUTCOME\"\nlogger done"}, nas_context(),
        Ending{Outcome::partial, "1 file(s) could not be read: home/secret"}, runner.runner(),
        sink);
  EXPECT_EQ(lines_run(runner),
            (std::vector<std::string>{"umount /mnt/db", "echo \"$SKARVEL_OUTCOME\"\nlogger done"}));
  // Both calls must see "partial": the failure of the first hook does not alter the outcome handed
  // to the second.
  for (const auto& call : runner.calls) {
    EXPECT_NE(std::ranges::find(call.env,
                                std::pair<std::string, std::string>{"SKARVEL_OUTCOME", "partial"}),
              call.env.end());
  }
  // What a person reads: the line of each hook (a line break shown as "\n"), and the failure as
  // a warning.
  EXPECT_EQ(sink.out_lines(),
            (std::vector<std::string>{"  after hook: umount /mnt/db",
                                      "  after hook: echo \"$SKARVEL_OUTCOME\"\\nlogger done"}));
  // A single warning, since the second hook ended with 0. It quotes the hook line, the exit code
  // and the last stderr line.
  EXPECT_EQ(sink.err_lines(),
            std::vector<std::string>{
                "  warning: after hook 'umount /mnt/db' failed (exit 2): umount: /mnt/db: "
                "not mounted"});
}

TEST(Hooks, TheHooksOutputIsReportedLineByLine) {
  test::FakeRunner runner;
  // Plays the part of a running process by calling the `on_line` callback that `before` put into
  // the command. The ending returned carries no tails, so the output checked below can only have
  // come through that callback.
  runner.on({"/bin/sh"}, [](const process::Command& command) -> Result<process::Exit> {
    command.on_line(process::Channel::out, "dumped 3 tables");
    command.on_line(process::Channel::err, "a notice");
    return ended(0);
  });
  test::Recorder sink;
  EXPECT_FALSE(before({"dump"}, nas_context(), runner.runner(), sink));
  const auto output = sink.reported_as<events::ToolOutput>();
  ASSERT_EQ(output.size(), 2U);
  EXPECT_EQ(output[0].stream, events::Stream::out);
  EXPECT_EQ(output[0].line, "dumped 3 tables");
  EXPECT_EQ(output[1].stream, events::Stream::err);
  EXPECT_EQ(output[1].line, "a notice");
  // The hook is announced before its output, and the output itself is passed on without
  // indentation or prefix; its stderr line goes to the error side without becoming a warning.
  EXPECT_EQ(sink.out_lines(), (std::vector<std::string>{"  before hook: dump", "dumped 3 tables"}));
  EXPECT_EQ(sink.err_lines(), std::vector<std::string>{"a notice"});
}

} // namespace
} // namespace skarvel::hooks
