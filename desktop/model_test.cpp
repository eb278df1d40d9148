#include "desktop/model.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace skarvel::desktop::model {
namespace {

TEST(DesktopModel, RetentionInPlainWords) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(field_of_message(c.message), c.field);
  }
}

TEST(DesktopModel, OriginalFolderOfASnapshotPath) {
  test::ScopedEnv env;
  env.set("HOME", "/home/me");
  Target target;
  target.backend = Backend::local;
  target.sources = {"~/Documents", "/srv/data/"};
  EXPECT_EQ(original_folder(target, "Documents/report.txt"), std::filesystem::path("/home/me"));
  EXPECT_EQ(original_folder(target, "Documents"), std::filesystem::path("/home/me"));
  // The source copied as its contents owns the snapshot's top.
  target.sources = {"/srv/data/"};
  EXPECT_EQ(original_folder(target, "x/y.txt"), std::filesystem::path("/srv/data"));
  // rclone keeps such a source in a folder of its name.
  target.backend = Backend::rclone;
  EXPECT_EQ(original_folder(target, "data/y.txt"), std::filesystem::path("/srv"));
  EXPECT_FALSE(original_folder(target, "other/y.txt"));
}

TEST(DesktopModel, BackendsOfferOnlyTheirFields) {
  const auto local = backend_fields(Backend::local);
  for (const std::string_view ssh_only : {"host", "user", "port", "key", "password"}) {
    EXPECT_EQ(std::find(local.begin(), local.end(), ssh_only), local.end()) << ssh_only;
  }
  const auto ssh = backend_fields(Backend::ssh);
  EXPECT_EQ(std::find(ssh.begin(), ssh.end(), "crypt_password"), ssh.end());
  const auto ftp = backend_fields(Backend::ftp);
  EXPECT_NE(std::find(ftp.begin(), ftp.end(), "crypt_password"), ftp.end());
}

} // namespace
} // namespace skarvel::desktop::model
