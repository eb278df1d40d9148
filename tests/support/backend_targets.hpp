#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "tests/support/ceph.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/scoped_env.hpp"

namespace skarvel::test {

// The kinds of destination the end-to-end tests run the commands against: `encrypted` is the
// crypt remote over a local path, `encrypted_ftp` the same over an FTP server, `s3` a bucket of
// a private Ceph gateway.
enum class Where { ssh, local, rclone_local, webdav, ftp, encrypted, encrypted_ftp, s3 };

// One destination a parameterized test runs against: the name its cases get, its kind, and
// whether the test's target encrypts on top of it.
struct Destination {
  std::string name;
  Where where;
  bool encrypted = false;
};
void PrintTo(const Destination& destination, std::ostream* os);

// A target of one kind with what it needs: the shared sshd ("laptop" backing up to
// `dir`/backups), a folder of this machine ("usb" in `dir`/disk, which the test makes or mounts
// itself), rclone on the local path `dir`/dest ("cloud", or "vault" through the crypt remote),
// a WebDAV ("dav") or FTP ("offsite", or "safe" through the crypt remote) server of its own
// in a folder of `dir`, or an S3 gateway of its own ("objects"), stopped when this is dropped. The
// variables its secrets and its remote are read from are set in `env`. Its sources are left to the
// test.
class BackendTarget {
public:
  BackendTarget(Where where, const std::filesystem::path& dir, ScopedEnv& env);

  // False when the server it needs could not start; `error` then says why.
  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  const Target& target() const { return m_target; }
  // The folder of this machine that receives whatever the destination stores: the SSH
  // destination, the disk, the rclone path, or the folder the server serves; empty for s3,
  // whose objects are in the gateway's own store.
  const std::filesystem::path& storage() const { return m_storage; }
  // The paths of the files an s3 target's bucket holds, listed through rclone.
  std::vector<std::string> stored_objects() const;
  // Stops the server of a WebDAV, FTP or s3 target, as a destination that went away; false for
  // the kinds without a server of their own.
  bool stop_server();

private:
  Target m_target;
  std::filesystem::path m_storage;
  std::unique_ptr<WebDavServer> m_webdav;
  std::unique_ptr<FtpServer> m_ftp;
  std::unique_ptr<CephGateway> m_ceph;
  std::string m_error;
};

} // namespace skarvel::test
