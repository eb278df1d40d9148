#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "engine/config.hpp"
#include "tests/support/support.hpp"

namespace skarvel::test {

// A private Ceph cluster with an S3 gateway on 127.0.0.1 (tests/support/ceph.sh): one monitor,
// one OSD on memstore, radosgw on a free port and one S3 user, all state in a folder of its
// own. Dropping it stops exactly the daemons it started, one at a time (gateway, OSD, monitor).
class CephGateway {
public:
  CephGateway();
  ~CephGateway();
  CephGateway(const CephGateway&) = delete;
  CephGateway& operator=(const CephGateway&) = delete;

  // True when every daemon started and the gateway listens; `log` then says why not.
  bool ready() const { return m_ready; }
  const std::string& log() const { return m_log; }

  // "http://127.0.0.1:{port}".
  std::string endpoint() const;
  static constexpr const char* access_key = "SKARVELTESTKEY";
  static constexpr const char* secret_key = "skarvel-test-secret";

  // An s3 target `name` of this gateway: dest `dest` (bucket[/prefix]), the secret access key
  // read from `secret_ref` (no sources yet).
  Target target(const std::string& name, const std::string& dest,
                const std::string& secret_ref) const;
  // The RCLONE_S3_* pairs that make ":s3:" this gateway, for rclone calls of the tests.
  std::vector<std::pair<std::string, std::string>> rclone_env() const;
  // `radosgw-admin` with `args` on this cluster; true when it succeeded.
  bool admin(const std::vector<std::string>& args) const;

private:
  void stop();

  TempDir m_dir;
  int m_port = 0;
  bool m_ready = false;
  std::string m_log;
  std::vector<pid_t> m_pids; // gateway, OSD, monitor: the order they are stopped in
};

} // namespace skarvel::test
