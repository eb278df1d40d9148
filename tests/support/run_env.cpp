/*
 * Runs the built binary in a private folder, either to its end through RunEnv or in the background
 * through BackgroundSkarvel. RunEnv's constructor fills a list of variables that set and unset
 * change and later runs read. BackgroundSkarvel spawns its child as the leader of a new process
 * group and sends the output to two files, which can be read mid-run. Its m_pid and m_reaped
 * together decide whether the pid may still be used: once wait has collected the child, the other
 * methods leave it alone.
 */
#include "tests/support/run_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace skarvel::test {

namespace fs = std::filesystem;

std::vector<std::string> merged_environment(const EnvPairs& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Without a '=' find gives npos, and the whole entry counts as the name.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& pair : env) {
      replaced = replaced || pair.first == name;
    }
    if (!replaced) {
      entries.push_back(entry);
    }
  }
  for (const auto& [name, value] : env) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

RunEnv::RunEnv() {
  fs::create_directories(home());
  write_file(m_dir / "rclone.conf", "");
  const char* path = std::getenv("PATH");
  // A variable must be named here to keep the test process's own value out, since runs inherit
  // whatever the list lacks. The shims folder comes before the inherited PATH so that its programs
  // are found ahead of the real ones.
  m_env = {
      {"HOME", home().string()},
      {"PATH", (source_dir() / "tests" / "shims").string() + ":" +
                   (path != nullptr ? path : "/usr/bin:/bin")},
      {"SKARVEL_SHIM_LOG", shim_log().string()},
      {"RCLONE_CONFIG", (m_dir / "rclone.conf").string()},
      {"XDG_CACHE_HOME", (home() / ".cache").string()},
      {"XDG_RUNTIME_DIR", (m_dir / "no-runtime-dir").string()},
      {"SSH_AUTH_SOCK", ""},
  };
}

void RunEnv::unset(const std::string& name) {
  std::erase_if(m_env, [&](const auto& pair) { return pair.first == name; });
}

void RunEnv::set(const std::string& name, const std::string& value) {
  // Changing the value in place keeps one pair per name; a second pair would put the variable into
  // the merged environment twice.
  for (auto& [key, old] : m_env) {
    if (key == name) {
      old = value;
      return;
    }
  }
  m_env.emplace_back(name, value);
}

void RunEnv::write_config(const std::string& text) const { write_file(config(), text); }

void RunEnv::save(const std::vector<Target>& targets) const {
  Config config;
  config.targets = targets;
  // The local `config` hides the member function, hence `this->`. ADD_FAILURE does not stop the
  // test, which goes on without the saved file.
  if (auto saved = config.save(this->config()); !saved) {
    ADD_FAILURE() << "could not save " << this->config() << ": " << saved.error().message();
  }
}

Target local_target(const std::string& name, const fs::path& dest, const fs::path& source) {
  Target t;
  t.name = name;
  t.backend = Backend::local;
  t.dest = dest.string();
  t.sources = {source.string()};
  return t;
}

std::vector<std::string> RunEnv::with_config(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-c", config().string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

process::Exit RunEnv::skarvel(const std::vector<std::string>& args, const EnvPairs& extra) const {
  // The additions go into a copy, so `extra` lasts for this run only.
  EnvPairs env = m_env;
  env.insert(env.end(), extra.begin(), extra.end());
  return run_skarvel({.args = with_config(args), .cwd = dir(), .env = env});
}

Result<process::Exit> RunEnv::run_into_closed_pipe() const {
  process::Command command;
  // The words after the script become its $0 (the binary) and $1 (the configuration path), so
  // paths with spaces need no escaping. It has to be bash: PIPESTATUS is not part of POSIX sh, and
  // the pipeline's own status would be that of `head`.
  command.argv = {"bash", "-c",
                  "\"$0\" --config \"$1\" run | head -c 20 >/dev/null; exit \"${PIPESTATUS[0]}\"",
                  skarvel_binary(), config().string()};
  command.env = m_env;
  return process::run(command);
}

std::vector<std::string> RunEnv::history() const {
  // Anchored at the line's start, so a time elsewhere in the line stays. `{"time":"2024-03-07
  // 21:05:09",` becomes `{"time":"T",`, and a line of another form is passed on unchanged, where a
  // comparison will show it.
  static const std::regex time(R"(^\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
  std::vector<std::string> lines;
  for (const auto& line : lines_of(read_file(history_file()))) {
    lines.push_back(std::regex_replace(line, time, R"({"time":"T")"));
  }
  return lines;
}

std::vector<std::string> RunEnv::shim_calls() const { return lines_of(read_file(shim_log())); }

std::vector<std::string> RunEnv::notifications() const {
  std::vector<std::string> calls;
  for (const auto& call : shim_calls()) {
    if (call.starts_with("notify-send")) {
      calls.push_back(call);
    }
  }
  return calls;
}

BackgroundSkarvel::BackgroundSkarvel(const std::vector<std::string>& args, const EnvPairs& env,
                                     const fs::path& scratch)
    : m_out(scratch / "background.out"), m_err(scratch / "background.err") {
  std::vector<std::string> argv = {skarvel_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = merged_environment(env);
  // The result points into the strings themselves, so `argv` and `envs` must stay alive and
  // unchanged until posix_spawn returns. The null pointer at the end marks the end of the array,
  // as exec requires.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
      out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
  };
  auto argv_ptrs = pointers(argv);
  auto env_ptrs = pointers(envs);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: the output files are opened before the change of
  // folder, so a relative `scratch` still resolves from the test's directory. Closing everything
  // from 3 up keeps the test's other descriptors out of the child.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, scratch.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec. An empty mask and default handling for
  // all signals make the child react to a test's signal whatever the test process had set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid. That is why `-m_pid` reaches the child
  // and its helpers but not the test process.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // On failure m_pid stays -1, so started() is false and the other methods do nothing to any
  // process.
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argv_ptrs.data(), env_ptrs.data()) ==
      0) {
    m_pid = pid;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundSkarvel::~BackgroundSkarvel() {
  // After wait has reaped the child its pid may belong to another process, so nothing is sent
  // then. Otherwise the kill is followed by a wait, which keeps a zombie from staying behind.
  if (m_pid > 0 && !m_reaped) {
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void BackgroundSkarvel::signal(int signal, bool whole_group) const {
  if (m_pid > 0 && !m_reaped) {
    ::kill(whole_group ? -m_pid : m_pid, signal);
  }
}

std::string BackgroundSkarvel::out() const { return read_file(m_out); }
std::string BackgroundSkarvel::err() const { return read_file(m_err); }

bool BackgroundSkarvel::running() const {
  if (m_pid <= 0 || m_reaped) {
    return false;
  }
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 both for a child still running and for one that has ended; only
  // si_pid tells them apart, staying 0 while it runs. WNOWAIT leaves the ended child to be
  // collected by wait or the destructor.
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bool BackgroundSkarvel::wait_until(const std::function<bool()>& ready,
                                   std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) {
      return true;
    }
    if (!running()) {
      // The condition may have come true between the check above and the process's end, so it is
      // asked one last time; a process that finished its work and left still counts.
      return ready();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

process::Exit BackgroundSkarvel::wait(std::chrono::milliseconds timeout) {
  process::Exit exit;
  // A second call, or one after a failed start, gives a default Exit without the output.
  if (m_pid <= 0 || m_reaped) {
    return exit;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (running()) {
    ::kill(-m_pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Set as soon as the pid is given up, so that signal, running and the destructor no longer use
  // it. A child that returned 3 gives code 3; one killed at the timeout gives signal 9 instead of
  // a code.
  m_reaped = true;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  exit.out = out();
  exit.err = err();
  return exit;
}

std::vector<std::string> all_command_lines() {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string cmdline = read_file(entry.path() / "cmdline");
    // Each argument ends in a NUL, the last one too, so "rsync\0-a\0" becomes "rsync -a " with a
    // space at the end. Kernel threads have an empty command line and are left out below.
    for (char& c : cmdline) {
      if (c == '\0') {
        c = ' ';
      }
    }
    if (!cmdline.empty()) {
      lines.push_back(std::move(cmdline));
    }
  }
  return lines;
}

std::string incompressible(std::size_t size) {
  std::string out(size, '\0');
  // A xorshift generator with a fixed start: the same size gives the same bytes on every run. The
  // start must not be zero, because shifts and XORs would keep it zero and the output would be all
  // zero bytes.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (auto& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

} // namespace skarvel::test
