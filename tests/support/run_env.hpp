#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/support.hpp"

namespace skarvel::test {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// This process's environment with `env` laid over it ("NAME=value" entries, a pair replacing
// the variable of its name).
std::vector<std::string> merged_environment(const EnvPairs& env);

// A private world for runs of the built binary: a HOME of its own, a configuration path, an
// empty rclone configuration, no SSH agent, and the nmcli and notify-send shims first on PATH,
// logging their calls to a file.
class RunEnv {
public:
  RunEnv();

  const std::filesystem::path& dir() const { return m_dir.path(); }
  std::filesystem::path home() const { return m_dir / "home"; }
  std::filesystem::path config() const { return m_dir / "skarvel.toml"; }
  std::filesystem::path history_file() const { return m_dir / "history.jsonl"; }
  std::filesystem::path shim_log() const { return m_dir / "shims.log"; }

  // The environment every run gets (HOME, PATH, SKARVEL_SHIM_LOG, RCLONE_CONFIG, ...).
  const EnvPairs& env() const { return m_env; }
  // Adds or replaces one variable for every later run.
  void set(const std::string& name, const std::string& value);
  // Stops setting one variable, so later runs inherit it from the test process.
  void unset(const std::string& name);

  void write_config(const std::string& text) const;
  // Writes a configuration of `targets` to `config()`; a failure fails the test.
  void save(const std::vector<Target>& targets) const;

  // Runs `skarvel -c {config} {args}` in `dir()` and waits; `extra` is added to `env()`.
  process::Exit skarvel(const std::vector<std::string>& args, const EnvPairs& extra = {}) const;
  // `skarvel run` with its standard output read by `head -c 20`, which goes away after the first
  // bytes; the exit status is skarvel's own (bash's PIPESTATUS).
  Result<process::Exit> run_into_closed_pipe() const;
  // The arguments with "-c {config}" in front.
  std::vector<std::string> with_config(const std::vector<std::string>& args) const;

  // The history lines, each with its "time" value replaced by "T" so lines compare whole.
  std::vector<std::string> history() const;
  // The shim calls, one line each ("nmcli [connection] [up] [id] [work]").
  std::vector<std::string> shim_calls() const;
  // The shim calls of notify-send, the desktop notifications.
  std::vector<std::string> notifications() const;

private:
  TempDir m_dir;
  EnvPairs m_env;
};

// A local target `name` that backs `source` up to the disk folder `dest`.
Target local_target(const std::string& name, const std::filesystem::path& dest,
                    const std::filesystem::path& source);

// The built binary running in the background in a process group of its own, its output going
// to files, so a test can signal it mid-run. Dropping it kills the group and waits.
class BackgroundSkarvel {
public:
  BackgroundSkarvel(const std::vector<std::string>& args, const EnvPairs& env,
                    const std::filesystem::path& scratch);
  ~BackgroundSkarvel();
  BackgroundSkarvel(const BackgroundSkarvel&) = delete;
  BackgroundSkarvel& operator=(const BackgroundSkarvel&) = delete;

  bool started() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }
  // Sends `signal` to skarvel alone, or to its whole group (as a terminal's Ctrl-C does).
  void signal(int signal, bool whole_group = false) const;
  // What it printed so far.
  std::string out() const;
  std::string err() const;
  // Polls `ready` every 20 ms until it holds or the time is up; false on timeout or when the
  // process ended first.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;
  // True while the process has not ended (it is not reaped here).
  bool running() const;
  // Waits for the end (killing the group after `timeout`) and returns the exit and output.
  process::Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  std::filesystem::path m_out;
  std::filesystem::path m_err;
};

// The command line of every process on the machine, arguments joined by spaces.
std::vector<std::string> all_command_lines();

// Bytes that do not compress, for files a bandwidth limit should take a while over.
std::string incompressible(std::size_t size);

} // namespace skarvel::test
