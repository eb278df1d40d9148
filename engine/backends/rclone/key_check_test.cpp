/*
 * Checks the encryption checks at two levels. The first two tests feed literal listings to the
 * judges and compare messages, paths and stored names. The last one opens a real store over a fake
 * process runner, starts a backup and compares the exact sequence of rclone calls. The tests share
 * one target, "cloud" at dav:backups, and the three refusal texts, so a change of wording or of
 * call order shows up here.
 */
#include "engine/backends/rclone/key_check.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/store.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/scoped_env.hpp"

namespace skarvel {
namespace {

using key_check::State;

// The unencrypted folder is dav:backups/cloud in both forms. The root is that same folder without
// encryption and kcrypt:cloud with it, which is why the expected calls below name different roots.
Target target(bool encrypted) {
  Target t;
  t.name = "cloud";
  t.backend = Backend::rclone;
  t.host = "dav";
  t.dest = "backups";
  t.sources = {"/nonexistent-source"};
  if (encrypted) {
    // A reference that is not blank is all `is_encrypted` looks at, so the judges can be tested
    // without a value for PW; the store test sets one.
    t.crypt_password = "env:PW";
  }
  return t;
}

// These texts are written out rather than built with the judges, so that the tests pin the
// wording, the target name and the destination.
const std::string wrong_key = "the encryption passphrase (or salt) of target 'cloud' does not "
                              "open the snapshots already stored at dav:backups — nothing was "
                              "changed";
const std::string switched_on = "target 'cloud' has an encryption passphrase now, but the "
                                "snapshots already stored at dav:backups are not encrypted — "
                                "nothing was changed";
const std::string switched_off = "target 'cloud' has no encryption passphrase, but the snapshots "
                                 "already stored at dav:backups are encrypted — nothing was "
                                 "changed";

TEST(KeyCheck, WhatTheListingsTell) {
  // The check file counts whatever snapshots are listed beside it.
  EXPECT_EQ(key_check::from_root(true, "2026-01-01T00-00-00/\nskarvel-key-check\n"), State::opens);
  EXPECT_EQ(key_check::from_root(true, "2026-01-01T00-00-00/\n"), State::unwritten);
  // A folder of that name is not the check file.
  EXPECT_EQ(key_check::from_root(true, "skarvel-key-check/\n"), State::unwritten);
  EXPECT_EQ(key_check::from_root(false, ""), State::unknown);

  // The note depends on the name alone, so this one serves the encrypted and the unencrypted form
  // of the target.
  const std::string note = key_check::note_file(target(true));
  const std::string other_note = key_check::note_file(Target{.name = "cloud2"});
  const struct {
    const char* label;
    std::string dest;
    std::string unopened; // error of judge_unopened, else "folder" or "new"
    std::string plain;    // error of judge_plain, "" for success
  } cases[] = {
      {"nothing there: a new target", "", "new", ""},
      {"our note: another key wrote the snapshots", "r9510ohp/\n" + note + "\n", wrong_key,
       switched_off},
      {"another target's note", other_note + "\ncloud2/\n", "new", ""},
      {"a folder of our name", "cloud/\nr9510ohp/\n", "folder", ""},
      {"a file of our name", "cloud\n", "new", ""},
  };
  // Both judges read the same destination listing, one for the target with a passphrase and one
  // for the target without. A note of our name must stop both, while another target's note must
  // stop neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto unopened = key_check::judge_unopened(target(true), c.dest);
    // The Result has three outcomes: its own truth value means success, and the bool inside tells
    // a folder of our name from a new target. Testing only the outer value would merge the last
    // two.
    EXPECT_EQ(unopened ? (*unopened ? "folder" : "new") : unopened.error().message(), c.unopened);
    const auto plain = key_check::judge_plain(target(false), c.dest);
    EXPECT_EQ(plain ? "" : plain.error().message(), c.plain);
  }

  // "latest" has no trailing slash, so `parse_listing` takes it for a file and skips it; the dated
  // folder alone causes the refusal.
  const auto switched =
      key_check::judge_switched_on(target(true), "2026-01-01T00-00-00/\nlatest\n");
  EXPECT_EQ(switched ? "" : switched.error().message(), switched_on);
  // An interrupted unencrypted snapshot, or folders that are no snapshots, are nothing to keep.
  EXPECT_TRUE(key_check::judge_switched_on(
      target(true), "2026-01-01T00-00-00/\n2026-01-01T00-00-00.incomplete\nphotos/\n"));

  EXPECT_FALSE(key_check::plain_needs_look(true, "2026-01-01T00-00-00/\n"));
  // A marker without its folder is a stale entry, not a snapshot, so the destination still has to
  // be looked at.
  EXPECT_TRUE(key_check::plain_needs_look(true, "2026-01-01T00-00-00.incomplete\n"));
  // A root that was not found needs the look whatever the listing says.
  EXPECT_TRUE(key_check::plain_needs_look(false, ""));
}

// The ftp target shows that messages and rclone arguments differ: the message keeps the configured
// "/pub/backups" with user and host, while the remote becomes ":ftp:pub/backups", without the
// leading slash.
TEST(KeyCheck, DestinationAndFiles) {
  Target ftp = target(true);
  ftp.backend = Backend::ftp;
  ftp.host = "ftp.example.org";
  ftp.user = "bob";
  ftp.dest = "/pub/backups";
  EXPECT_EQ(key_check::destination(ftp), "bob@ftp.example.org:/pub/backups");
  EXPECT_EQ(key_check::destination(target(true)), "dav:backups");
  // A stored name: the hash of "cloud" must never change.
  EXPECT_EQ(key_check::note_file(target(true)), "skarvel-encrypted-9ebb5c9513bac4fe");
  // Targets sharing a folder need separate notes, even when their names differ by one character.
  EXPECT_NE(key_check::note_file(Target{.name = "cloud2"}), key_check::note_file(target(true)));
  EXPECT_EQ(key_check::dest_list_args(ftp), (std::vector<std::string>{"lsf", ":ftp:pub/backups"}));
  EXPECT_EQ(key_check::plain_list_args(target(true)),
            (std::vector<std::string>{"lsf", "dav:backups/cloud"}));
  // The check file goes through the crypt remote and the note beside it through the plain one;
  // swapping the two would hide the note from a run with another key.
  EXPECT_EQ(
      key_check::check_write(target(true)),
      (key_check::Write{{"rcat", "kcrypt:cloud/skarvel-key-check"}, key_check::check_content}));
  EXPECT_EQ(key_check::note_write(target(true)),
            (key_check::Write{{"rcat", "dav:backups/skarvel-encrypted-9ebb5c9513bac4fe"},
                              key_check::note_content}));
}

// The store's calls for each case: the listing of the root, the unencrypted folder only when
// the root does not show the check file, the writes only in a backup that goes ahead.
TEST(KeyCheck, StoreCallsPerCase) {
  test::ScopedEnv env;
  // Gives the target's "env:PW" reference a value for the store to resolve.
  env.set("PW", "secret");
  env.set("RCLONE_CONFIG", "/dev/null");
  const std::string note = key_check::note_file(target(true));
  const struct {
    const char* label;
    bool encrypted;
    // The answer for whichever folder is the root of the case's target. An exit with
    // `directory_not_found` stands for a root that is not there under the key.
    Result<process::Exit> root;                          // lsf of the root
    // Keyed by the remote path as it appears in the arguments; a folder missing here is answered
    // with exit code 99.
    std::map<std::string, Result<process::Exit>> others; // lsf of other folders
    // Empty when the encryption check lets the backup go on to its marker.
    std::string error;
    // A refused case ends with a listing, while a backup that goes ahead ends with "touch".
    std::vector<std::string> calls; // after the obscure calls, up to the marker
  } cases[] = {
      {"the key opens the check file and the note is there: nothing to write",
       true,
       test::exited(0, "2026-01-01T00-00-00/\nskarvel-key-check\n"),
       {{"dav:backups", test::exited(0, "r9510ohp/\n" + note + "\n")}},
       "",
       {"lsf kcrypt:cloud", "lsf dav:backups", "touch"}},
      {"the key opens the check file but the note is gone: the note is written again",
       true,
       test::exited(0, "2026-01-01T00-00-00/\nskarvel-key-check\n"),
       {{"dav:backups", test::exited(0, "r9510ohp/\n")}},
       "",
       {"lsf kcrypt:cloud", "lsf dav:backups", "rcat dav:backups/" + note, "touch"}},
      {"the key opens the check file but the destination cannot be listed",
       true,
       test::exited(0, "2026-01-01T00-00-00/\nskarvel-key-check\n"),
       {{"dav:backups", test::exited(1, "", "2026/01/01 00:00:00 ERROR : connection refused\n")}},
       "could not list dav:backups: connection refused",
       {"lsf kcrypt:cloud", "lsf dav:backups"}},
      {"upgraded target: the key opens the names",
       true,
       test::exited(0, "2026-01-01T00-00-00/\n"),
       {},
       "",
       {"lsf kcrypt:cloud", "rcat dav:backups/" + note, "rcat kcrypt:cloud/skarvel-key-check",
        "touch"}},
      {"new target: the note before the check file",
       true,
       test::exited(rclone::directory_not_found),
       {{"dav:backups", test::exited(rclone::directory_not_found)}},
       "",
       {"lsf kcrypt:cloud", "lsf dav:backups", "rcat dav:backups/" + note,
        "rcat kcrypt:cloud/skarvel-key-check", "touch"}},
      {"wrong key",
       true,
       test::exited(rclone::directory_not_found),
       {{"dav:backups", test::exited(0, "r9510ohp/\n" + note + "\n")}},
       wrong_key,
       {"lsf kcrypt:cloud", "lsf dav:backups"}},
      {"encryption switched on",
       true,
       test::exited(rclone::directory_not_found),
       {{"dav:backups", test::exited(0, "cloud/\n")},
        {"dav:backups/cloud", test::exited(0, "2026-01-01T00-00-00/\nlatest\n")}},
       switched_on,
       {"lsf kcrypt:cloud", "lsf dav:backups", "lsf dav:backups/cloud"}},
      {"the destination cannot be listed",
       true,
       test::exited(rclone::directory_not_found),
       {{"dav:backups", test::exited(1, "", "2026/01/01 00:00:00 ERROR : connection refused\n")}},
       "could not list dav:backups: connection refused",
       {"lsf kcrypt:cloud", "lsf dav:backups"}},
      {"encryption switched off",
       false,
       test::exited(rclone::directory_not_found),
       {{"dav:backups", test::exited(0, "r9510ohp/\n" + note + "\n")}},
       switched_off,
       {"lsf dav:backups/cloud", "lsf dav:backups"}},
      {"unencrypted target with snapshots: no extra call",
       false,
       test::exited(0, "2026-01-01T00-00-00/\n"),
       {},
       "",
       {"lsf dav:backups/cloud", "touch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Target t = target(c.encrypted);
    // Both logs are made anew for each case and filled by the runner through references, so one
    // case's calls cannot leak into the next.
    std::vector<std::string> calls;
    std::map<std::string, std::string> written;
    const process::Runner runner = [&](const process::Command& command) -> Result<process::Exit> {
      // argv[0] is the program, so the subcommand is at 1 and the first operand at 2.
      const std::string sub = command.argv.at(1);
      // Answered before anything is logged, which keeps the obscure calls out of the compared
      // sequence.
      if (sub == "obscure") {
        return test::exited(0, "obscured\n");
      }
      if (sub == "touch") {
        // The marker: the backup went ahead. Stop it here.
        calls.emplace_back("touch");
        // The failing exit code makes the backup return an error even where the check passed, so
        // no copy has to be faked.
        return test::exited(1);
      }
      calls.push_back(sub + " " + command.argv.at(2));
      if (sub == "lsf") {
        // The root is tested before the map: dav:backups/cloud is the root of an unencrypted
        // target but an ordinary folder for an encrypted one, as in the "encryption switched on"
        // case.
        if (command.argv.at(2) == rclone::root(t)) {
          return c.root;
        }
        const auto other = c.others.find(command.argv.at(2));
        return other != c.others.end() ? other->second : test::exited(99);
      }
      if (sub == "rcat") {
        // Keeps what rclone would have read from stdin, by destination path.
        written[command.argv.at(2)] = command.input;
      }
      // Other calls succeed, with a JSON object that names no feature for those that parse the
      // output.
      return test::exited(0, "{}");
    };
    test::Recorder console;
    auto store = store::open(t, runner, console);
    ASSERT_TRUE(store) << store.error().message();
    const auto done = test::backup(**store, "2026-02-02T00-00-00", DryRun::no, console);
    // Failure is expected in every case, either from the encryption check or from the marker call
    // above.
    ASSERT_FALSE(done);
    // Without an expected error the failure comes from the stopped marker, whose text does not
    // matter; the final "touch" in the calls shows how far the run got.
    if (!c.error.empty()) {
      EXPECT_EQ(done.error().message(), c.error);
    }
    std::vector<std::string> seen;
    // The owner file written into a root without one is no part of the encryption check.
    for (const auto& call : calls) {
      // Feature queries and the owner file are dropped by the shape of the call, so they may come
      // at any point without upsetting the comparison.
      if (!call.starts_with("backend") && !call.ends_with("/skarvel-owner")) {
        seen.push_back(call);
      }
    }
    // The comparison is exact and ordered: it catches a check file written before the note, a
    // needless listing, and a write after a refusal. For the wrong key, two listings and no "rcat"
    // must remain.
    EXPECT_EQ(seen, c.calls);
    // Whether the file had to be written is settled by the calls; this looks only at its content.
    if (written.contains("kcrypt:cloud/skarvel-key-check")) {
      EXPECT_EQ(written["kcrypt:cloud/skarvel-key-check"], key_check::check_content);
    }
  }
}

} // namespace
} // namespace skarvel
