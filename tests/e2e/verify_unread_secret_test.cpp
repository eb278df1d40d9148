// `skarvel verify` of rclone and FTP targets whose secret cannot be read: the secret's own line
// says why, and the remote, which cannot be reached without it, is not tried. A real FTP server
// answers all the while, so a check that went out anyway would show on its line.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// Runs three targets that each lack exactly one secret: the FTP password, the encryption
// passphrase or the salt. The variables with UNSET in their names are never set by the test, which
// is what makes those secrets unreadable.
TEST(VerifyUnreadSecret, RemoteIsNotTriedWithoutIt) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  test::write_file(home / "Documents/a.txt", "a");
  fs::create_directories(dir / "ftp/backups");
  const test::FtpServer server(dir / "ftp", "bob", "right", dir.path());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());

  Target ftp = server.target("bad", "env:SKARVEL_TEST_UNSET_PW");
  ftp.sources = {"~/Documents"};
  // The login password is now correct and written out in the config, so the passphrase alone is
  // unreadable. The server would accept this login, and a check sent anyway would change the last
  // line.
  Target encrypted_ftp = ftp;
  encrypted_ftp.password = "right";
  encrypted_ftp.crypt_password = "env:SKARVEL_TEST_UNSET_CRYPT";
  Target vault;
  vault.name = "vault";
  vault.backend = Backend::rclone;
  vault.dest = (dir / "backups").string();
  vault.sources = {"~/Documents"};
  // The passphrase can be read and the salt cannot, which shows that a missing salt is enough to
  // hold the remote check back.
  vault.crypt_password = "env:SKARVEL_TEST_CRYPT";
  vault.crypt_salt = "env:SKARVEL_TEST_UNSET_SALT";

  const std::string docs = "  ✓ source " + (home / "Documents").string();
  const std::string ftp_header = "== bad (ftp bob@127.0.0.1:/backups/) ==";
  // The backend line passes in each case, because naming the remote path takes no secret. The last
  // line is marked "·", as the check was skipped and did not fail.
  const struct {
    const char* label;
    Target target;
    Lines lines;
  } cases[] = {
      {"ftp password",
       ftp,
       {ftp_header,
        "  ✗ password: target 'bad': password reads $SKARVEL_TEST_UNSET_PW, which is not set", docs,
        "  ✓ rclone backend → :ftp:backups/bad", "  · remote: not tried without the password"}},
      {"encryption passphrase of an ftp target",
       encrypted_ftp,
       {ftp_header, "  ✓ password readable from the config file",
        "  ✗ crypt_password: target 'bad': crypt_password reads $SKARVEL_TEST_UNSET_CRYPT, which "
        "is not set",
        docs, "  ✓ rclone backend → :ftp:backups/bad",
        "  · remote: not tried without the encryption passphrase"}},
      {"encryption salt",
       vault,
       {fmt::format("== vault (rclone {}/vault) ==", vault.dest),
        "  ✓ crypt_password readable from $SKARVEL_TEST_CRYPT",
        "  ✗ crypt_salt: target 'vault': crypt_salt reads $SKARVEL_TEST_UNSET_SALT, which is not "
        "set",
        docs, fmt::format("  ✓ rclone backend → {}/vault", vault.dest),
        "  · remote: not tried without the encryption salt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Config config;
    config.targets = {c.target};
    const auto ran = test::run_with_config(config, dir.path(), home, {"verify"},
                                           {{"SKARVEL_TEST_CRYPT", "crypt passphrase"},
                                            {"RCLONE_CONFIG", (dir / "rclone.conf").string()}});
    Lines expected = c.lines;
    // Only the blank line closes the block, with no summary: the "✗" line of the secret makes the
    // run fail with code 1, even though the remote was not tried.
    expected.emplace_back("");
    EXPECT_EQ(ran.out, expected);
    EXPECT_EQ(ran.err, Lines{"error: some checks failed"});
    EXPECT_EQ(ran.code, 1);
  }
}

} // namespace
} // namespace skarvel
