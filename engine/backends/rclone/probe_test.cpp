/*
 * Checks the probe's findings against recorded feature reports of several remotes, and the reading
 * of free space from `rclone about`. Each findings case passes one report for the target's remote
 * and one for the remote holding the bytes, then compares the whole list. The fixtures go through
 * the real `parse_features`, so a change in that parser can fail these tests too.
 */
#include "engine/backends/rclone/probe.hpp"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/exits.hpp"
#include "tests/support/findings.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using probe::Finding;
using probe::Level;
using test::fixture;

TEST(ProbeRclone, FindingsFromWhatTheRemoteReports) {
  // Returns an optional: a fixture that does not parse would look like a remote that was not
  // asked, and its case would fail on the findings.
  const auto features = [](const std::string& name) {
    return rclone::parse_features(fixture("rclone", name));
  };
  Target plain;
  plain.name = "cloud";
  // The backend stays `rclone` even in the ftp case, because `probe_findings` looks at it only for
  // S3; what differs between the cases is the report.
  plain.backend = Backend::rclone;
  plain.dest = "/srv";
  Target encrypted = plain;
  // The passphrase moves `check_mode` from `hash` to `crypt`. Both compare without downloading, so
  // the encrypted case expects the same findings as the local path.
  encrypted.crypt_password = "env:PW";
  // Findings that several cases share; the others are spelled out in their case.
  const Finding full_copies{Level::costs, "no server-side copies: every snapshot uploads every "
                                          "file again and takes the whole size"};
  const Finding times{Level::works, "modification times are kept"};
  const Finding no_times{Level::costs, "no modification times: restored files get the time of "
                                       "their upload, not their own"};
  const Finding downloads{Level::costs,
                          "no content hashes: `check` must download every file to compare it"};
  const struct {
    const char* label;
    Target target;
    // The two reports are separate because an encrypted target is asked through its crypt remote,
    // while the hashes are those of the remote beneath it.
    std::optional<rclone::Features> features;
    std::optional<rclone::Features> storage;
    std::vector<Finding> findings;
  } cases[] = {
      {"local path",
       plain,
       features("features_local.json"),
       features("features_local.json"),
       {full_copies,
        times,
        {Level::works, "content hashes (md5, sha1, whirlpool, …): `check` compares without "
                       "downloading"}}},
      {"webdav without times",
       plain,
       features("features_webdav.json"),
       features("features_webdav.json"),
       {{Level::costs, "server-side copies are not used without modification times: every "
                       "snapshot uploads every file again and takes the whole size"},
        no_times,
        downloads}},
      {"owncloud",
       plain,
       features("features_webdav_owncloud.json"),
       features("features_webdav_owncloud.json"),
       {{Level::works, "server-side copies: files unchanged since the last snapshot are copied "
                       "on the server, not uploaded"},
        times,
        {Level::works, "content hashes (md5, sha1): `check` compares without downloading"}}},
      {"ftp",
       plain,
       features("features_ftp.json"),
       features("features_ftp.json"),
       {full_copies, times, downloads}},
      {"crypt over a local path (cryptcheck)",
       encrypted,
       features("features_local.json"),
       features("features_local.json"),
       {full_copies,
        times,
        {Level::works, "content hashes (md5, sha1, whirlpool, …): `check` compares without "
                       "downloading"}}},
      {"not asked",
       plain,
       std::nullopt,
       std::nullopt,
       {{Level::costs, "the remote did not report its features (rclone backend features "
                       "failed): every snapshot may be a full copy"},
        downloads}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Vector equality covers order and number as well as text, so an extra or moved finding fails
    // the case.
    EXPECT_EQ(rclone::probe_findings(c.target, c.features, c.storage), c.findings);
  }
}

TEST(ProbeSpace, AboutTellsTheFreeBytes) {
  // Only "free" is read; it is not worked out from the total and the used bytes, as the next line
  // shows with a total alone.
  EXPECT_EQ(rclone::parse_about_free(R"({"total":100,"used":40,"free":60})"), 60U);
  EXPECT_EQ(rclone::parse_about_free(R"({"total":100})"), std::nullopt);
  // A remote without support answers in plain text, which must give no value rather than an
  // exception or a zero that would read as a full disk.
  EXPECT_EQ(rclone::parse_about_free("Failed to about: doesn't support about"), std::nullopt);
}

} // namespace
} // namespace skarvel
