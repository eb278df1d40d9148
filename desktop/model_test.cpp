/*
 * Checks the model's functions mostly with tables of inputs and expected results, where
 * SCOPED_TRACE names the row that fails. The engine messages are written out as literals, so they
 * have to be updated by hand when the engine's wording changes. Configurations are built in the
 * tests or parsed from text held here, and HOME is set for the test that expands "~". Several
 * tests change one object step by step, so the order of their checks matters.
 */
#include "desktop/model.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace skarvel::desktop::model {
namespace {

TEST(DesktopModel, RetentionInPlainWords) {
  // The four numbers are the last, daily, weekly and monthly tiers. The rows cover no retention,
  // all tiers at zero, the singular "1 day", and lists of one, two and four parts with their
  // joining words.
  const struct {
    std::optional<Retention> retention;
    std::string words;
  } cases[] = {
      {std::nullopt, "keeps every snapshot"},
      {Retention{}, "keeps every snapshot"},
      {Retention{7, 14, 8, 12},
       "keeps the last 7, one a day for 14 days, one a week for 8 weeks and one a month for 12 "
       "months"},
      {Retention{0, 1, 0, 0}, "keeps one a day for 1 day"},
      {Retention{3, 0, 0, 6}, "keeps the last 3 and one a month for 6 months"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(retention_preview(c.retention), c.words);
  }
}

// Each message of the engine's validation lands at the field it is about.
TEST(DesktopModel, ValidationMessagesNameTheirField) {
  // The rows reach each way the function finds a field: a known phrase, the start of a name
  // message, the word after "has no use for", and the first word after the target's name. The
  // crypt_salt row mentions two fields and expects the first. The schedule row expects "", as such
  // messages belong to schedule_of_message().
  const struct {
    std::string message;
    std::string field;
  } cases[] = {
      {"target 'nas': host must not start with '-' or contain whitespace/control characters",
       "host"},
      {"target 'nas': healthcheck must be an http:// or https:// URL", "healthcheck"},
      {"target 'nas': bwlimit must be a rate like 2M or 500K (digits with an optional K/M/G/T "
       "suffix)",
       "bwlimit"},
      {"target 'nas': key path must not start with '-' or contain whitespace/control characters",
       "key"},
      {"target 'nas': destination encryption needs the rclone or ftp backend — the ssh/rsync "
       "backend can't encrypt at rest",
       "crypt_password"},
      {"target 'nas': crypt_salt is set but crypt_password is empty", "crypt_salt"},
      {"target 'nas' is missing 'sources'", "sources"},
      {"target 'nas': two sources share the base name 'a' — they would overwrite each other",
       "sources"},
      {"target 'usb': the local backend has no use for password — remove it; to encrypt",
       "password"},
      {"target 'usb': dest 'x' of the local backend must be an absolute path", "dest"},
      {"multiple targets share the name 'nas'", "name"},
      {"target name 'a/b' is not allowed: it is used as a folder", "name"},
      {"schedule 'night' has an out-of-range time", ""},
      {"target 'b': bucket 'X' of the s3 backend must be 3 to 63 characters", "dest"},
      {"target 'b': host of the s3 backend must be the endpoint as an http:// or https:// URL",
       "host"},
      {"target 'b': the s3 backend needs the access key id in user", "user"},
      {"target 'b': the s3 backend needs the secret access key in password (a file, env: or "
       "keyring: reference)",
       "password"},
      {"target 'b': region must not start with '-' or contain whitespace/control characters",
       "region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(field_of_message(c.message), c.field);
  }
}

TEST(DesktopModel, OriginalFolderOfASnapshotPath) {
  test::ScopedEnv env;
  // A fixed HOME makes "~/Documents" expand to /home/me/Documents whoever runs the test.
  env.set("HOME", "/home/me");
  Target target;
  target.backend = Backend::local;
  target.sources = {"~/Documents", "/srv/data/"};
  // The first source matches by its folder name before the second, which would take any path, is
  // tried. The result is the folder above the source, so restoring "Documents/report.txt" there
  // puts it back in place.
  EXPECT_EQ(original_folder(target, "Documents/report.txt"), std::filesystem::path("/home/me"));
  EXPECT_EQ(original_folder(target, "Documents"), std::filesystem::path("/home/me"));
  // The source copied as its contents owns the snapshot's top.
  target.sources = {"/srv/data/"};
  // No source folder is called "x", yet the source is returned, without its trailing slash.
  EXPECT_EQ(original_folder(target, "x/y.txt"), std::filesystem::path("/srv/data"));
  // rclone keeps such a source in a folder of its name.
  target.backend = Backend::rclone;
  // The path now carries the folder name, so the target is one level up: "data/y.txt" restored
  // into /srv lands in /srv/data.
  EXPECT_EQ(original_folder(target, "data/y.txt"), std::filesystem::path("/srv"));
  // With no source left that takes every path, an unknown top folder has no origin.
  EXPECT_FALSE(original_folder(target, "other/y.txt"));
}

TEST(DesktopModel, ScheduleTimesAsWrittenAndRead) {
  // The refused rows each break one rule: no colon, a colon at position 0 or 3, or one or three
  // digits for the minutes. "1a:00" and "-1:00" have the right shape and fail only on the digit
  // check.
  const struct {
    std::string text;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> time;
  } cases[] = {
      {"02:30", std::pair<std::uint8_t, std::uint8_t>{2, 30}},
      {"2:05", std::pair<std::uint8_t, std::uint8_t>{2, 5}},
      // Out of the clock's range, for the configuration's rule to name.
      {"25:00", std::pair<std::uint8_t, std::uint8_t>{25, 0}},
      {"99:99", std::pair<std::uint8_t, std::uint8_t>{99, 99}},
      {"noon", std::nullopt},
      {"", std::nullopt},
      {"12", std::nullopt},
      {":30", std::nullopt},
      {"123:00", std::nullopt},
      {"12:3", std::nullopt},
      {"12:345", std::nullopt},
      {"1a:00", std::nullopt},
      {"-1:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_time(c.text), c.time);
  }
  // Writing pads both numbers to two digits, although reading also accepts a single-digit hour.
  Schedule schedule;
  schedule.hour = 7;
  schedule.minute = 5;
  EXPECT_EQ(time_text(schedule), "07:05");
}

// Each message of the schedule rules lands at the schedule and field it is about.
TEST(DesktopModel, ScheduleMessagesNameTheirScheduleAndField) {
  // The pair holds the schedule's name and the field. "it's late" has a quote inside the name,
  // which must not end it early, and the empty name must come back as a schedule named "", not as
  // no match.
  const struct {
    std::string message;
    std::optional<std::pair<std::string, std::string>> about;
  } cases[] = {
      {"schedule 'night' has an out-of-range time (minute 0–59, hour 0–23, weekday 0–6)",
       std::pair{"night", "time"}},
      {"schedule 'it's late' has an out-of-range time (minute 0–59, hour 0–23, weekday 0–6)",
       std::pair{"it's late", "time"}},
      {"schedule 'night': the time must be written as HH:MM, like 02:30",
       std::pair{"night", "time"}},
      {"schedule 'night' names target 'nas', which /home/me/skarvel.toml does not have",
       std::pair{"night", "target"}},
      {"schedule '' needs a name without control characters", std::pair{"", "name"}},
      {"two schedules are named 'night'", std::pair{"night", "name"}},
      {"target 'nas': healthcheck must be an http:// or https:// URL", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto about = schedule_of_message(c.message);
    // Stops the test when only one side has a value, so that `c.about` can be dereferenced below.
    ASSERT_EQ(about.has_value(), c.about.has_value());
    if (about) {
      EXPECT_EQ(about->schedule, c.about->first);
      EXPECT_EQ(about->field, c.about->second);
    }
  }
}

// A change of text values lands in the file's own bytes; anything else is no splice.
TEST(DesktopModel, ChangedValuesAreSplicedIntoTheText) {
  // The comments, the blank line and the mix of single and double quotes are there on purpose: a
  // rewrite of the whole file would lose them and fail the comparison with the expected text.
  const std::string text = "# my backups\n"
                           "[[target]]\n"
                           "name = 'nas'   # the box in the hall\n"
                           "host = \"nas.lan\"\n"
                           "user = \"me\"\n"
                           "password = \"keyring:\"\n"
                           "dest = \"/volume1\"\n"
                           "sources = [\"~/Documents\"]\n"
                           "\n"
                           "[[target]]\n"
                           "name = \"usb\"\n"
                           "backend = \"local\"\n"
                           "dest = \"/media/usb\"\n"
                           "sources = [\"~/Music\"]\n";
  const auto original = Config::parse(text);
  ASSERT_TRUE(original);
  // Builds the expected text by swapping the first occurrence of `from`, which has to be in the
  // text, as replace() throws on a position that was not found. The quotes in `from` keep it from
  // matching inside a longer value.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // `edit` is a plain function pointer, so the lambdas in the table cannot capture anything and
  // work only on the configuration they are given.
  const struct {
    std::string what;
    void (*edit)(Config&);
    std::optional<std::string> spliced;
  } cases[] = {
      {"nothing", [](Config&) {}, text},
      {"a host", [](Config& c) { c.targets[0].host = "nas.home"; },
       replaced("\"nas.lan\"", "\"nas.home\"")},
      {"a quote in a value", [](Config& c) { c.targets[1].dest = "/media/\"usb\""; },
       replaced("\"/media/usb\"", R"("/media/\"usb\"")")},
      {"a name and a value of that target",
       [](Config& c) {
         // Both edits look up the target as 'nas', so the user has to be written before the name.
         // In the expected text the name's position is taken from the unedited text, which holds
         // because the name stands before the changed user line. The new name comes out in double
         // quotes.
         c.targets[0].name = "hall";
         c.targets[0].user = "backup";
       },
       replaced("user = \"me\"", "user = \"backup\"").replace(text.find("'nas'"), 5, "\"hall\"")},
      {"a key the file leaves out", [](Config& c) { c.targets[1].bwlimit = "2M"; }, std::nullopt},
      {"a list", [](Config& c) { c.targets[1].sources.emplace_back("~/Videos"); }, std::nullopt},
      {"a number", [](Config& c) { c.targets[0].port = 2222; }, std::nullopt},
      {"a target more", [](Config& c) { c.targets.push_back(c.targets[1]); }, std::nullopt},
      {"a schedule",
       [](Config& c) {
         // The schedules differ from those of the file, which has none, so the function gives up
         // before it compares targets.
         c.schedules.push_back({"n", "usb"});
       },
       std::nullopt},
      {"two names swapped", [](Config& c) { std::swap(c.targets[0].name, c.targets[1].name); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so edits do not add up.
    Config updated = *original;
    c.edit(updated);
    EXPECT_EQ(spliced(text, updated), c.spliced);
  }
  // Text that does not parse gives nothing, even when the configuration itself is valid.
  EXPECT_EQ(spliced("[[target", *original), std::nullopt);
}

// What a save moves out of the file into the keyring, so the kept copy drops it too.
TEST(DesktopModel, SecretsMovedToTheKeyring) {
  // "hunter2" and "sealed" are the secrets in the clear; "env:CRYPT" is a reference and does not
  // count as stored in the file.
  Config old;
  Target nas;
  nas.name = "nas";
  nas.backend = Backend::ftp;
  nas.password = "hunter2";
  nas.crypt_password = "env:CRYPT";
  Target dav;
  dav.name = "dav";
  dav.backend = Backend::rclone;
  dav.crypt_password = "sealed";
  old.targets = {nas, dav};
  using Moved = std::vector<std::pair<std::string, std::string>>;

  Config now = old;
  // An unchanged configuration still holds its secrets in the clear, so nothing has moved.
  EXPECT_EQ(moved_to_keyring(old, now), Moved{});
  now.targets[0].password = "keyring:";
  now.targets[0].crypt_password = "keyring:";
  // Both fields of "nas" now point to the keyring, but only the password is listed, as
  // crypt_password was a reference before.
  EXPECT_EQ(moved_to_keyring(old, now), (Moved{{"nas", "password"}}));
  // Renamed as well: found at its place.
  now.targets[1].name = "webdav";
  now.targets[1].crypt_password = "keyring:webdav-crypt";
  // The name reported is "dav", the one the old configuration has, not "webdav". The lookup falls
  // back to place 1 because both configurations have two targets.
  EXPECT_EQ(moved_to_keyring(old, now), (Moved{{"nas", "password"}, {"dav", "crypt_password"}}));
  // Another plaintext, or a target gone, moves nothing.
  now.targets[0].password = "hunter3";
  // Drops "webdav", so the counts are 2 and 1 and the fallback by place is not used; "nas" is
  // still found by name, but its new password has no "keyring:" prefix.
  now.targets.pop_back();
  EXPECT_EQ(moved_to_keyring(old, now), Moved{});
}

} // namespace
} // namespace skarvel::desktop::model
