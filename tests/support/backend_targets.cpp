/*
 * Prepares a target for a chosen kind of storage, together with the server it needs, and lets a
 * test list or stop what it set up. The constructor sets the secrets in the environment, starts
 * the server and fills in the target; if a server is not ready, it records the error and returns
 * early, so check that before using the target. Targets refer to secrets by variable name, so the
 * variables must still be set when a target is used.
 */
#include "tests/support/backend_targets.hpp"

#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/sshd.hpp"

namespace skarvel::test {

namespace fs = std::filesystem;

BackendTarget::BackendTarget(Where where, const fs::path& dir, ScopedEnv& env) {
  env.set("SKARVEL_TEST_FTP_PW", "ftp pass")
      .set("SKARVEL_TEST_CRYPT_PW", "crypt passphrase")
      .set("SKARVEL_TEST_CRYPT_SALT", "pepper");
  switch (where) {
  case Where::ssh: {
    // This server is shared and not owned here, so `stop_server` leaves it running.
    Sshd& sshd = shared_sshd();
    if (!sshd.ok()) {
      m_error = sshd.error();
      return;
    }
    m_storage = dir / "backups";
    m_target = sshd.target("laptop", m_storage.string());
    break;
  }
  case Where::local:
    m_target.name = "usb";
    m_target.backend = Backend::local;
    m_storage = dir / "disk";
    m_target.dest = m_storage.string();
    break;
  case Where::rclone_local:
  case Where::encrypted:
    m_target.name = where == Where::encrypted ? "vault" : "cloud";
    m_target.backend = Backend::rclone;
    m_storage = dir / "dest";
    m_target.dest = m_storage.string();
    if (where == Where::encrypted) {
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      m_target.crypt_salt = "env:SKARVEL_TEST_CRYPT_SALT";
    }
    break;
  case Where::webdav:
    m_storage = dir / "dav";
    fs::create_directories(m_storage);
    m_webdav = std::make_unique<WebDavServer>(m_storage, dir);
    if (!m_webdav->ready()) {
      m_error = "rclone serve webdav: " + m_webdav->log();
      return;
    }
    // These variables must be set before the target is used, as they describe the remote it goes
    // through.
    for (const auto& [name, value] : m_webdav->remote_env()) {
      env.set(name, value);
    }
    m_target = WebDavServer::target("dav");
    break;
  case Where::ftp:
  case Where::encrypted_ftp:
    m_storage = dir / "ftp";
    fs::create_directories(m_storage);
    m_ftp = std::make_unique<FtpServer>(m_storage, "bob", "ftp pass", dir);
    if (!m_ftp->ready()) {
      m_error = "pyftpdlib: " + m_ftp->log();
      return;
    }
    if (where == Where::encrypted_ftp) {
      m_target = m_ftp->target("safe", "env:SKARVEL_TEST_FTP_PW");
      m_target.crypt_password = "env:SKARVEL_TEST_CRYPT_PW";
      m_target.crypt_salt = "env:SKARVEL_TEST_CRYPT_SALT";
    } else {
      m_target = m_ftp->target("offsite", "env:SKARVEL_TEST_FTP_PW");
    }
    break;
  case Where::s3:
    // The objects live behind the gateway, so `m_storage` is not set in this branch;
    // `stored_objects` lists them instead.
    m_ceph = std::make_unique<CephGateway>();
    if (!m_ceph->ready()) {
      m_error = "ceph: " + m_ceph->log();
      return;
    }
    env.set("SKARVEL_TEST_S3_SECRET", CephGateway::secret_key);
    m_target = m_ceph->target("objects", "contract/backups", "env:SKARVEL_TEST_S3_SECRET");
    break;
  }
}

std::vector<std::string> BackendTarget::stored_objects() const {
  if (m_ceph == nullptr) {
    return {};
  }
  auto env = m_ceph->rclone_env();
  // Keeps the user's rclone config out; the connection settings come from `rclone_env`.
  env.emplace_back("RCLONE_CONFIG", "/dev/null");
  const auto exit = process::run(
      process::captured("rclone", {"lsf", "-R", "--files-only", ":s3:" + m_target.dest}, env));
  // A failed listing gives an empty list, just as an empty store does.
  return exit && exit->code == 0 ? lines_of(exit->out) : std::vector<std::string>{};
}

bool BackendTarget::stop_server() {
  // Noted before the resets clear the pointers. A second call therefore returns false, as do the
  // kinds that own no server.
  const bool had = m_webdav != nullptr || m_ftp != nullptr || m_ceph != nullptr;
  m_webdav.reset();
  m_ftp.reset();
  m_ceph.reset();
  return had;
}

void PrintTo(const Destination& destination, std::ostream* os) { *os << destination.name; }

} // namespace skarvel::test
