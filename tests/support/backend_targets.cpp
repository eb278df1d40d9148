#include "tests/support/backend_targets.hpp"

#include "tests/support/sshd.hpp"

namespace skarvel::test {

namespace fs = std::filesystem;

BackendTarget::BackendTarget(Where where, const fs::path& dir, ScopedEnv& env) {
  env.set("SKARVEL_TEST_FTP_PW", "ftp pass")
      .set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase")
      .set("SKARVEL_TEST_CRYPT_SALT", "pepper");
  switch (where) {
  case Where::ssh: {
    Sshd& sshd = shared_sshd();
    if (!sshd.ok()) {
      m_error = sshd.error();
      return;
    }
    m_target = sshd.target("laptop", (dir / "backups").string());
    break;
  }
  case Where::local:
    m_target.name = "usb";
    m_target.backend = Backend::local;
    m_target.dest = (dir / "disk").string();
    break;
  case Where::rclone_local:
  case Where::encrypted:
    m_target.name = where == Where::encrypted ? "vault" : "cloud";
    m_target.backend = Backend::rclone;
    m_target.dest = (dir / "dest").string();
    if (where == Where::encrypted) {
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      m_target.crypt_salt = "env:SKARVEL_TEST_CRYPT_SALT";
    }
    break;
  case Where::webdav:
    fs::create_directories(dir / "dav");
    m_webdav = std::make_unique<WebDavServer>(dir / "dav", dir);
    if (!m_webdav->ready()) {
      m_error = "rclone serve webdav: " + m_webdav->log();
      return;
    }
    for (const auto& [name, value] : m_webdav->remote_env()) {
      env.set(name, value);
    }
    m_target = WebDavServer::target("dav");
    break;
  case Where::ftp:
    fs::create_directories(dir / "ftp");
    m_ftp = std::make_unique<FtpServer>(dir / "ftp", "bob", "ftp pass", dir);
    if (!m_ftp->ready()) {
      m_error = "pyftpdlib: " + m_ftp->log();
      return;
    }
    m_target = m_ftp->target("offsite", "env:SKARVEL_TEST_FTP_PW");
    break;
  }
}

} // namespace skarvel::test
