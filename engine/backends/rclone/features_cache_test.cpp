/*
 * Checks which cached answers are used, replaced or dropped, and what changes the fingerprint of a
 * remote's setup. The cache tests pass texts and times directly to `with_answer` and `find`, so
 * they need neither a file nor a wait. The fingerprint test does write a configuration file, in a
 * temporary folder, because its size and time are part of the result. Keys and answers shared by
 * the tests are constants, and each test builds its own text.
 */
#include "engine/backends/rclone/features_cache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace skarvel::features_cache {
namespace {

const Key dav{"dav:", "/usr/bin/rclone 100 1700000000000000000 42", "00112233aabbccdd"};
// The two answers differ in hashes and modification times, so a test can tell which of them came
// back.
const rclone::Features webdav{.copy = true, .keeps_mod_times = false, .hashes = {}, .purge = true};
const rclone::Features s3{.copy = true, .keeps_mod_times = true, .hashes = {"md5"}};
constexpr std::int64_t asked = 1'800'000'000;

TEST(FeaturesCache, AnswerHoldsForItsKeyWhileFresh) {
  const std::string text = with_answer("", dav, s3, asked);
  struct Case {
    const char* name;
    Key key;
    std::int64_t now;
    std::optional<rclone::Features> want;
  };
  // The limits are tested on both sides: an age of 86,400 seconds holds and 86,401 does not, 60
  // seconds ahead of the clock holds and 61 does not. Each foreign key differs from `dav` in just
  // one part, so leaving any part out of the comparison would fail a case.
  const std::vector<Case> cases{
      {"same_key_at_once", dav, asked, s3},
      {"same_key_a_day_later", dav, asked + max_age_seconds, s3},
      {"a_day_and_a_second_later", dav, asked + max_age_seconds + 1, std::nullopt},
      {"clock_a_little_behind", dav, asked - 60, s3},
      {"clock_set_back", dav, asked - 61, std::nullopt},
      {"other_remote", {"kcrypt:", dav.rclone, dav.setup}, asked, std::nullopt},
      {"other_rclone", {dav.remote, "/usr/bin/rclone 101 1 42", dav.setup}, asked, std::nullopt},
      {"other_setup", {dav.remote, dav.rclone, "ffffffffffffffff"}, asked, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find(text, c.key, c.now), c.want);
  }
}

TEST(FeaturesCache, DamagedTextsGiveNoAnswerAndAreStartedAfresh) {
  const std::string good = with_answer("", dav, s3, asked);
  auto wrong_type = nlohmann::json::parse(good);
  // A list with one string and one number: the entry must be refused whole, not read as "md5"
  // alone.
  wrong_type["entries"][0]["hashes"] = {"md5", 5};
  auto no_time = nlohmann::json::parse(good);
  no_time["entries"][0].erase("asked");
  // These range from text that is no JSON, through JSON of the wrong shape, to well-formed entries
  // with one bad or missing member.
  const std::vector<std::string> damaged{
      "",
      "{",
      "[]",
      R"({"entries":{}})",
      good.substr(0, good.size() - 5),
      wrong_type.dump(),
      no_time.dump(),
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    EXPECT_EQ(find(text, dav, asked), std::nullopt);
    // Writing over a damaged text must give a usable cache again, holding the new answer.
    EXPECT_EQ(find(with_answer(text, dav, webdav, asked), dav, asked), webdav);
  }
}

TEST(FeaturesCache, NewAnswerReplacesItsKeyKeepsFreshOthersAndDropsOldOnes) {
  const Key crypt{"kcrypt:", dav.rclone, "0123456789abcdef"};
  const Key gone{"old:", dav.rclone, dav.setup};
  // This answer outlives the next two writes, at ages 86,310 and 86,360 seconds, and is dropped by
  // the last one, at 86,410.
  std::string text = with_answer("", gone, s3, asked - max_age_seconds - 10);
  text = with_answer(text, crypt, s3, asked - 100);
  text = with_answer(text, dav, s3, asked - 50);
  text = with_answer(text, dav, webdav, asked);
  EXPECT_EQ(find(text, dav, asked), webdav);
  EXPECT_EQ(find(text, crypt, asked), s3);
  // Four answers were written; the old one has expired and the first for `dav` was replaced, which
  // leaves two.
  EXPECT_EQ(nlohmann::json::parse(text)["entries"].size(), 2U);
}

TEST(FeaturesCache, SetupFingerprintFollowsWhatDefinesTheRemoteButNoSecret) {
  const test::TempDir dir;
  const auto conf = (dir.path() / "rclone.conf").string();
  test::write_file(conf, "[dav]\ntype = webdav\n");
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env base{{"RCLONE_CONFIG_DAV_TYPE", "webdav"},
                 {"RCLONE_CONFIG_DAV_URL", "http://127.0.0.1:8080"},
                 {"RCLONE_CONFIG_DAV_PASS", "secret-1"},
                 {"HOME", "/home/a"}};
  const std::string fingerprint = setup_of(base, {conf});
  EXPECT_EQ(fingerprint.size(), 16U);

  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> files;
    bool same;
  };
  Env other_url = base;
  other_url[1].second = "http://127.0.0.1:9090";
  Env other_secret = base;
  other_secret[2].second = "secret-2";
  Env other_home = base;
  other_home[3].second = "/home/b";
  Env vendor = base;
  vendor.emplace_back("RCLONE_CONFIG_DAV_VENDOR", "owncloud");
  Env replaced = base;
  // The variable now occurs twice, and the later value must win.
  replaced.emplace_back("RCLONE_CONFIG_DAV_URL", "http://127.0.0.1:9090");
  // Reversing is harmless only because no name occurs twice in `base`.
  Env reordered(base.rbegin(), base.rend());
  // An empty file list and a missing file both differ from the base, since a missing file still
  // adds its own line to the hashed text.
  const std::vector<Case> cases{
      {"same_again", base, {conf}, true},
      {"variables_in_another_order", reordered, {conf}, true},
      {"other_secret", other_secret, {conf}, true},
      {"other_variable_than_rclone_ones", other_home, {conf}, true},
      {"other_url", other_url, {conf}, false},
      {"variable_added", vendor, {conf}, false},
      {"later_pair_replaces_earlier", replaced, {conf}, false},
      {"no_configuration_file", base, {}, false},
      {"missing_configuration_file", base, {conf + ".gone"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setup_of(c.env, c.files) == fingerprint, c.same);
  }
  // The overridden value must leave no trace: the result equals that of an environment holding
  // only the later URL.
  EXPECT_EQ(setup_of(replaced, {conf}), setup_of(other_url, {conf}));
  // A changed configuration file is another setup.
  test::write_file(conf, "[dav]\ntype = webdav\nvendor = owncloud\n");
  // The added line makes the file longer, so the stamp differs even if both writes get the same
  // modification time.
  EXPECT_NE(setup_of(base, {conf}), fingerprint);
}

} // namespace
} // namespace skarvel::features_cache
