#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "engine/config.hpp"

namespace skarvel::test {

// A server running in the background for one test: started with an argument vector (output
// to a log file, stdin from /dev/null), ready once its port on 127.0.0.1 accepts connections,
// and stopped by its own pid (SIGTERM, then SIGKILL) when dropped.
class BackgroundServer {
public:
  BackgroundServer(std::vector<std::string> argv, int port, std::filesystem::path log);
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // True when the process started and its port accepted a connection in time.
  bool ready() const { return m_ready; }
  int port() const { return m_port; }
  // What the server printed so far (for failure messages).
  std::string log() const;

private:
  void stop();

  pid_t m_pid = -1;
  int m_port = 0;
  bool m_ready = false;
  std::filesystem::path m_log;
};

// `rclone serve webdav DIR --addr 127.0.0.1:PORT` on a free port.
class WebDavServer {
public:
  // `scratch` receives the log file.
  WebDavServer(const std::filesystem::path& dir, const std::filesystem::path& scratch);

  bool ready() const { return m_server.ready(); }
  std::string log() const { return m_server.log(); }
  // The remote "dav" for an rclone child: RCLONE_CONFIG_DAV_TYPE and _URL.
  std::vector<std::pair<std::string, std::string>> remote_env() const;
  // An rclone target `name` on that remote, dest "backups" (no sources yet).
  static Target target(const std::string& name);

private:
  WebDavServer(const std::filesystem::path& dir, const std::filesystem::path& scratch, int port);

  BackgroundServer m_server;
};

// `python3 -m pyftpdlib -i 127.0.0.1 -p PORT -w -d DIR -u USER -P PASS` on a free port.
class FtpServer {
public:
  FtpServer(const std::filesystem::path& dir, const std::string& user, const std::string& pass,
            const std::filesystem::path& scratch);

  bool ready() const { return m_server.ready(); }
  std::string log() const { return m_server.log(); }
  int port() const { return m_server.port(); }
  // An FTP target `name` of this server and its user, `password` as the configuration file
  // would hold it (a secret or a reference), dest "/backups/" (no sources yet).
  Target target(const std::string& name, const std::string& password) const;

private:
  FtpServer(const std::filesystem::path& dir, const std::string& user, const std::string& pass,
            const std::filesystem::path& scratch, int port);

  BackgroundServer m_server;
  std::string m_user;
};

// Sets an environment variable of this process and restores the old value (or its absence)
// when dropped.
class EnvVarOverride {
public:
  EnvVarOverride(std::string name, const std::string& value);
  ~EnvVarOverride();
  EnvVarOverride(const EnvVarOverride&) = delete;
  EnvVarOverride& operator=(const EnvVarOverride&) = delete;

private:
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

// Points RCLONE_CONFIG of this process (and so of every rclone child) at an empty file in
// `dir`, so no test reads or writes the user's own rclone configuration; the old value comes
// back when the result is dropped.
[[nodiscard]] EnvVarOverride isolate_rclone_config(const std::filesystem::path& dir);

} // namespace skarvel::test
