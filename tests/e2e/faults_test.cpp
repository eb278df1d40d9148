// Faults in the middle of a backup or a prune, on every backend, against the real tools and
// servers: the skarvel process killed alone (the OOM killer, `kill -9 PID`) or with its whole
// process group, at a point chosen by watching /proc for the tool that marks it, and the server
// stopped mid-transfer. After each fault every complete snapshot is still listed and intact,
// nothing unfinished or half-deleted is listed or restored by default, the lock is held exactly
// as long as a tool of the dead run lives, and the next run succeeds and cleans up.
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/lock.hpp"
#include "engine/owner.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/console.hpp"
#include "tests/support/fault_runs.hpp"
#include "tests/support/procs.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::alive;
using test::child_with;
using test::descendants;
using test::dying;
using test::holds;
using test::lines_of;
using test::poll_for;
using test::Proc;
using test::processes;
using test::reap_orphans;

enum class Dest { ssh, local, rclone_path, webdav, ftp };
// Where the fault strikes: while the copy runs; after it ended, before the snapshot is made
// complete; while it is made complete (SSH and local: the rename and the removal of leftover
// work; rclone and FTP: the removal of the marker); while prune deletes a snapshot.
enum class Point { transfer, after_transfer, finalize, prune };
enum class Fault { kill, kill_group, server_stop };

std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

using test::tree_of;

struct Case {
  std::string name;
  Dest dest;
  Point point;
  Fault fault;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Faults : public ::testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    // Orphans of a killed run come to us, so we can see them live and wait for their end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::write_file(m_home / "Documents/a.txt", "alpha content");
    test::write_file(m_home / "Documents/sub/b.txt", "unchanged bytes");
    test::write_file(m_home / "Documents/big.bin", test::incompressible(2 * 1024 * 1024));
    m_source = tree_of(m_home / "Documents");
  }

  void TearDown() override {
    m_stopped.kill_all();
    reap_orphans();
  }

  // Starts the destination's server (again, after a stop) and writes the configuration.
  void serve(const std::string& bwlimit, std::uint32_t keep_last = 0) {
    Target t;
    t.name = "box";
    t.sources = {"~/Documents"};
    t.retention = Retention{.keep_last = keep_last};
    t.bwlimit = bwlimit;
    switch (GetParam().dest) {
    case Dest::ssh:
      if (!m_sshd) {
        m_sshd.emplace();
        SKARVEL_REQUIRE_SERVICE(m_sshd->ok(), "sshd: " + m_sshd->error());
      }
      t = m_sshd->target("box", (m_env.dir() / "remote").string());
      t.sources = {"~/Documents"};
      t.retention = Retention{.keep_last = keep_last};
      t.bwlimit = bwlimit;
      m_root = m_env.dir() / "remote/box";
      break;
    case Dest::local:
      t.backend = Backend::local;
      t.dest = (m_env.dir() / "disk").string();
      m_root = m_env.dir() / "disk/box";
      // A folder on the system disk is a destination once its snapshot root exists.
      fs::create_directories(m_root);
      break;
    case Dest::rclone_path:
      t.backend = Backend::rclone;
      t.dest = (m_env.dir() / "rc").string();
      m_root = m_env.dir() / "rc/box";
      break;
    case Dest::webdav:
      start_server();
      SKARVEL_REQUIRE_SERVICE(m_server->ready(), "rclone serve webdav: " + m_server->log());
      m_env.set("RCLONE_CONFIG_DAV_TYPE", "webdav");
      m_env.set("RCLONE_CONFIG_DAV_URL", fmt::format("http://127.0.0.1:{}", m_port));
      t.backend = Backend::rclone;
      t.host = "dav";
      t.dest = "backups";
      m_root = m_env.dir() / "dav/backups/box";
      break;
    case Dest::ftp:
      start_server();
      SKARVEL_REQUIRE_SERVICE(m_server->ready(), "pyftpdlib: " + m_server->log());
      t.backend = Backend::ftp;
      t.host = "127.0.0.1";
      t.port = static_cast<std::uint16_t>(m_port);
      t.user = "bob";
      t.password = "secret-pw";
      t.dest = "/backups/";
      m_root = m_env.dir() / "ftp/backups/box";
      break;
    }
    m_target = t;
    Config config;
    config.targets = {t};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // The WebDAV or FTP server, on the same port each time it starts.
  void start_server() {
    if (m_server) {
      return;
    }
    m_port = m_port != 0 ? m_port : test::free_port();
    const fs::path served = m_env.dir() / served_dir();
    fs::create_directories(served);
    std::vector<std::string> argv =
        GetParam().dest == Dest::webdav
            ? std::vector<std::string>{"rclone", "serve",
                                       "webdav", served.string(),
                                       "--addr", fmt::format("127.0.0.1:{}", m_port)}
            : std::vector<std::string>{"/usr/bin/python3",
                                       "-m",
                                       "pyftpdlib",
                                       "-i",
                                       "127.0.0.1",
                                       "-p",
                                       std::to_string(m_port),
                                       "-w",
                                       "-d",
                                       served.string(),
                                       "-u",
                                       "bob",
                                       "-P",
                                       "secret-pw"};
    m_server.emplace(std::move(argv), m_port, m_env.dir() / "server.log");
  }

  std::string served_dir() const { return GetParam().dest == Dest::webdav ? "dav" : "ftp"; }

  // The pid of the running WebDAV or FTP server.
  pid_t server_pid() const {
    const std::string served = (m_env.dir() / served_dir()).string();
    for (const auto& p : processes()) {
      if (p.state != 'Z' && p.cmdline.find(served) != std::string::npos &&
          (p.cmdline.starts_with("rclone serve webdav") ||
           p.cmdline.find(" -m pyftpdlib ") != std::string::npos)) {
        return p.pid;
      }
    }
    return 0;
  }

  bool served() const {
    const Dest d = GetParam().dest;
    return d == Dest::webdav || d == Dest::ftp;
  }

  bool rclone_like() const {
    const Dest d = GetParam().dest;
    return d == Dest::rclone_path || d == Dest::webdav || d == Dest::ftp;
  }

  // The snapshots `skarvel list` shows.
  std::vector<std::string> listed() const { return test::listed_snapshots(m_env); }

  // What lies in the snapshot root besides the snapshots, `latest` and the owner file: work of
  // interrupted runs and deletions, markers.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_root, ec)) {
      const std::string name = entry.path().filename().string();
      if (!snapshot::is_timestamp(name) && name != "latest" && name != owner::file_name) {
        found.push_back(name);
      }
    }
    return found;
  }

  // A whole backup, the way a healthy run makes it.
  std::string good_run() {
    test::next_second();
    const auto exit = m_env.skarvel({"run"});
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    m_last_out = exit.out + exit.err;
    return test::snapshot_of(exit.out);
  }

  // Any process on the machine whose command line starts with `head` and holds `word`.
  static std::optional<Proc> any_with(const std::string& head, const std::string& word) {
    for (const auto& p : processes()) {
      if (p.state != 'Z' && p.cmdline.starts_with(head) &&
          p.cmdline.find(word) != std::string::npos) {
        return p;
      }
    }
    return std::nullopt;
  }

  // Kills the server in the middle of its work, as a crash or a reboot would: the listener and
  // every process serving a connection.
  void stop_server() {
    switch (GetParam().dest) {
    case Dest::ssh: {
      // The listener is the sshd (its title rewritten) started with the configuration beside the
      // server's keys.
      const auto found =
          any_with("sshd: /usr/sbin/sshd -f ", m_sshd->plain_key().parent_path().string());
      ASSERT_TRUE(found);
      ASSERT_TRUE(any_with("rsync --server", "")) << "no transfer to stop";
      const pid_t listener = found->pid;
      auto serving = descendants(listener);
      ::kill(listener, SIGKILL);
      for (const auto& p : serving) {
        ::kill(p.pid, SIGKILL);
      }
      m_sshd.reset();
      break;
    }
    case Dest::webdav:
    case Dest::ftp:
      // It comes back on the same port at once, as after a crash and a restart: the tool may
      // get through on a retry, or fail.
      ::kill(server_pid(), SIGKILL);
      m_server.reset();
      start_server();
      break;
    default:
      FAIL() << "no server to stop";
    }
  }

  test::RunEnv m_env;
  fs::path m_home = m_env.home();
  std::map<std::string, std::string> m_source;
  std::optional<test::Sshd> m_sshd;
  std::optional<test::BackgroundServer> m_server;
  int m_port = 0;
  Target m_target;
  fs::path m_root;
  test::Stopped m_stopped;
  std::string m_last_out;
};

TEST_P(Faults, OnlyCompleteSnapshotsAreListedAndTheNextRunCleansUp) {
  const Case& c = GetParam();
  serve("");
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  // What each complete snapshot must hold.
  std::map<std::string, std::map<std::string, std::string>> expected;
  expected[good_run()] = m_source;
  const std::string first = expected.begin()->first;
  ASSERT_FALSE(first.empty());
  std::vector<std::string> history = {"backup ok"};
  const int many = rclone_like() ? 300 : 20000;
  if (c.point == Point::prune) {
    expected[good_run()] = m_source;
    history.emplace_back("backup ok");
    // The oldest snapshot gets many files, so its deletion takes a while.
    for (int i = 0; i < many; ++i) {
      test::write_file(m_root / first / fmt::format("many/{:05}", i), "x");
    }
    expected[first] = tree_of(m_root / first / "Documents");
    if (served()) {
      // The server learns of them as a server that started after them.
      ::kill(server_pid(), SIGKILL);
      m_server.reset();
    }
  }
  // New data, so that the copy has something to send; slowly enough to be caught in the
  // middle, or to be seen before its end. Prune keeps only the newest.
  test::write_file(m_home / "Documents/new.bin", test::incompressible(1024 * 1024 + 7));
  m_source = tree_of(m_home / "Documents");
  serve(c.point == Point::transfer ? "64k" : "1024", c.point == Point::prune ? 1U : 0U);
  ASSERT_FALSE(HasFatalFailure());

  const std::vector<std::string> command =
      c.point == Point::prune ? std::vector<std::string>{"prune"} : std::vector<std::string>{"run"};
  if (c.point == Point::prune && served()) {
    // Every tool of the prune waits for the server, which lets them through one by one.
    ::kill(server_pid(), SIGSTOP);
  }
  test::next_second();
  test::BackgroundSkarvel run(m_env.with_config(command), m_env.env(), m_env.dir());
  ASSERT_TRUE(run.started());
  const pid_t pid = run.pid();
  const std::string copy_word = rclone_like() ? " copy " : ".incomplete-";
  const std::string copier = rclone_like() ? "rclone" : "rsync";
  const auto in_copy = [&] { return child_with(pid, {copier, copy_word}); };
  const auto work_begun = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_root, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(snapshot::incomplete_prefix) || name.ends_with(".incomplete")) {
        return true;
      }
    }
    return false;
  };
  // Stops skarvel at the end of its copy: the tool it waits for stays a zombie until then.
  const auto stop_after_copy = [&] {
    const auto copying = poll_for(in_copy);
    ASSERT_TRUE(copying) << "no copy seen: " << run.out() << run.err();
    m_stopped.stop(pid);
    ASSERT_TRUE(poll_for([&] { return !alive(copying->pid); }));
  };

  // Reaches the point with the tools concerned stopped, so the fault finds them there.
  switch (c.point) {
  case Point::transfer: {
    const auto copying = poll_for([&]() -> std::optional<Proc> {
      const auto p = in_copy();
      return p && work_begun() ? p : std::nullopt;
    });
    ASSERT_TRUE(copying) << run.out() << run.err();
    for (const auto& p : descendants(pid)) {
      m_stopped.stop(p.pid);
    }
    break;
  }
  case Point::after_transfer:
    stop_after_copy();
    break;
  case Point::finalize: {
    if (c.dest == Dest::ssh || c.dest == Dest::local) {
      // Leftover work of an earlier run that the finalize removes after the rename: while it
      // goes, the snapshot has its name.
      const auto copying = poll_for(in_copy);
      ASSERT_TRUE(copying) << run.out() << run.err();
      m_stopped.stop(copying->pid);
      for (int i = 0; i < many; ++i) {
        test::write_file(m_root / fmt::format(".incomplete-2020-01-01T00-00-00/{:05}", i), "x");
      }
      m_stopped.go_on();
      if (c.dest == Dest::ssh) {
        const auto removing =
            poll_for([&] { return any_with("rm -rf -- ", m_root.string() + "/.incomplete-2020"); });
        ASSERT_TRUE(removing) << run.out() << run.err();
        m_stopped.stop(removing->pid);
      } else {
        ASSERT_TRUE(poll_for([&] {
          std::error_code ec;
          return fs::read_symlink(m_root / "latest", ec) != first && !ec &&
                 fs::exists(m_root / ".incomplete-2020-01-01T00-00-00");
        })) << run.out()
            << run.err();
        m_stopped.stop(pid);
      }
    } else if (served()) {
      // The marker's removal waits for a server that does not answer.
      stop_after_copy();
      const pid_t server = server_pid();
      ::kill(server, SIGSTOP);
      m_stopped.go_on();
      const auto unmarking = poll_for([&] { return child_with(pid, {"rclone", "deletefile"}); });
      ASSERT_TRUE(unmarking) << run.out() << run.err();
      m_stopped.stop(unmarking->pid);
      ::kill(server, SIGCONT);
    } else {
      const auto unmarking = poll_for([&] { return child_with(pid, {"rclone", "deletefile"}); });
      ASSERT_TRUE(unmarking) << run.out() << run.err();
      m_stopped.stop(unmarking->pid);
    }
    break;
  }
  case Point::prune: {
    const std::string hidden = m_root.string() + "/" + std::string(snapshot::deleting_prefix);
    if (c.dest == Dest::ssh) {
      const auto removing = poll_for([&] { return any_with("rm -rf -- ", hidden); });
      ASSERT_TRUE(removing) << run.out() << run.err();
      m_stopped.stop(removing->pid);
    } else if (c.dest == Dest::local) {
      ASSERT_TRUE(poll_for([&] { return files_under(hidden + first) > 0; }))
          << run.out() << run.err();
      m_stopped.stop(pid);
    } else if (served()) {
      // Each tool waits for the stopped server; all but the deletion get through, one at a time.
      // WebDAV removes a folder in one call, so its deletion is a purge of the snapshot.
      const pid_t server = server_pid();
      for (;;) {
        // "rclone " with its space: a child not yet replaced by the tool still shows our own
        // command line, whose path may hold the word.
        const auto tool = poll_for([&] { return child_with(pid, {"rclone "}); });
        ASSERT_TRUE(tool) << run.out() << run.err();
        if (tool->cmdline.find(" --rmdirs") != std::string::npos ||
            tool->cmdline.find(" purge ") != std::string::npos) {
          m_stopped.stop(tool->pid);
          break;
        }
        if (tool->cmdline.find(" obscure ") != std::string::npos) {
          // It needs no server, but its input from skarvel.
          ASSERT_TRUE(poll_for([&] { return !alive(tool->pid); }));
          continue;
        }
        ::kill(pid, SIGSTOP);
        ::kill(server, SIGCONT);
        ASSERT_TRUE(poll_for([&] { return !alive(tool->pid); })) << tool->cmdline;
        ::kill(server, SIGSTOP);
        ::kill(pid, SIGCONT);
      }
      if (c.dest == Dest::ftp) {
        // Over FTP a deletion goes file by file: part of the snapshot is gone when the fault
        // comes.
        const std::size_t before = files_under(m_root / first);
        ::kill(server, SIGCONT);
        m_stopped.go_on();
        ASSERT_TRUE(poll_for([&] { return files_under(m_root / first) < before; }));
        const auto purging = child_with(pid, {"rclone", "--rmdirs"});
        ASSERT_TRUE(purging) << "the deletion ended before the fault";
        m_stopped.stop(purging->pid);
      } else {
        ::kill(server, SIGCONT);
      }
    } else {
      const auto purging = poll_for([&] { return child_with(pid, {"rclone", "--rmdirs", first}); });
      ASSERT_TRUE(purging) << run.out() << run.err();
      m_stopped.stop(purging->pid);
    }
    expected.erase(first); // it may be gone, and must not be listed half-deleted
    break;
  }
  }

  // The fault.
  const auto tree = descendants(pid);
  switch (c.fault) {
  case Fault::kill:
    run.signal(SIGKILL);
    break;
  case Fault::kill_group:
    run.signal(SIGKILL, true);
    break;
  case Fault::server_stop:
    m_stopped.go_on();
    stop_server();
    break;
  }
  const auto ended = run.wait(300s);
  bool recorded_ok = false;
  if (c.fault == Fault::server_stop) {
    // A restarted server may let the tool through on a retry.
    EXPECT_TRUE(ended.code == 1 || ended.code == 0) << ended.out << ended.err;
    recorded_ok = ended.code == 0;
    history.emplace_back(recorded_ok ? "backup ok" : "backup failed");
  } else {
    EXPECT_EQ(ended.signal, SIGKILL) << ended.out << ended.err;
  }

  // What is left of the run holds the lock while it lives, or is an ssh that only carries
  // another tool's stream and writes nothing itself.
  const fs::path lock_file = m_env.home() / ".cache/skarvel" / lock::file_name(m_target);
  bool held = false;
  bool survived = false;
  for (const auto& p : tree) {
    if (alive(p.pid) && !dying(p.pid)) {
      const bool holding = holds(p.pid, lock_file);
      held = held || holding;
      survived = true;
      EXPECT_TRUE(holding || p.cmdline.starts_with("ssh ")) << p.cmdline;
    }
  }
  // A run while they live is refused as long as one holds the lock; else it may go ahead, and
  // what is left of the dead run must not spoil what it cleans up or makes.
  if (survived) {
    test::next_second();
    const auto meanwhile = m_env.skarvel({"run"});
    if (held && meanwhile.code == 0) {
      // The last holder ended between the look and the run (rsync's own helpers notice the
      // loss of their peer a moment later): the run could take the lock, so none holds it now.
      for (const auto& p : tree) {
        EXPECT_FALSE(alive(p.pid) && !dying(p.pid) && holds(p.pid, lock_file)) << p.cmdline;
      }
    } else if (held) {
      EXPECT_EQ(meanwhile.code, 1);
      EXPECT_NE(meanwhile.err.find("is busy"), std::string::npos) << meanwhile.err;
    } else {
      EXPECT_EQ(meanwhile.code, 0) << meanwhile.out << meanwhile.err;
    }
    history.emplace_back(meanwhile.code == 0 ? "backup ok" : "backup failed");
  }
  // The server (or an orphan) goes on; a kill of the whole group plays a server that died with
  // us.
  if (c.fault == Fault::kill_group) {
    m_stopped.kill_all();
  }
  m_stopped.go_on();
  for (const auto& p : tree) {
    EXPECT_TRUE(poll_for([&] { return !alive(p.pid); })) << p.cmdline;
  }
  if (const auto remote = any_with("rm -rf -- ", m_root.string())) {
    EXPECT_TRUE(poll_for([&] { return !alive(remote->pid); }));
  }
  reap_orphans();
  // The server back (after a stop), without the bandwidth limit.
  serve("", c.point == Point::prune ? 1U : 0U);
  ASSERT_FALSE(HasFatalFailure());

  // Only complete snapshots: the old ones, and the new one where the fault came after it was
  // complete (an SSH server finishes the rename on its own).
  const auto names = test::expect_only_complete(m_env, expected, m_source, [&](const auto& name) {
    return tree_of(m_root / name / "Documents");
  });
  if (recorded_ok) {
    EXPECT_EQ(names.size(), expected.size() + 1);
  }

  // The next run succeeds and leaves nothing unfinished behind.
  const std::string next = good_run();
  EXPECT_FALSE(next.empty());
  history.emplace_back("backup ok");
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << m_last_out;
  const auto after = listed();
  EXPECT_NE(std::ranges::find(after, next), after.end());
  for (const auto& name : after) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tree_of(m_root / name / "Documents"),
              expected.contains(name) ? expected[name] : m_source);
  }

  // A history line for every run that got as far as recording it.
  EXPECT_EQ(test::backup_outcomes(m_env), history);
}

std::vector<Case> cases() {
  static const std::map<Dest, const char*> dests = {{Dest::ssh, "ssh"},
                                                    {Dest::local, "local"},
                                                    {Dest::rclone_path, "rclone_path"},
                                                    {Dest::webdav, "webdav"},
                                                    {Dest::ftp, "ftp"}};
  static const std::map<Point, const char*> points = {{Point::transfer, "transfer"},
                                                      {Point::after_transfer, "after_transfer"},
                                                      {Point::finalize, "finalize"},
                                                      {Point::prune, "prune"}};
  std::vector<Case> all;
  for (const auto& [dest, dest_name] : dests) {
    for (const auto& [point, point_name] : points) {
      for (const Fault fault : {Fault::kill, Fault::kill_group}) {
        all.push_back({fmt::format("{}_{}_{}", dest_name, point_name,
                                   fault == Fault::kill ? "kill" : "kill_group"),
                       dest, point, fault});
      }
    }
    if (dest == Dest::ssh || dest == Dest::webdav || dest == Dest::ftp) {
      all.push_back({fmt::format("{}_transfer_server_stop", dest_name), dest, Point::transfer,
                     Fault::server_stop});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, Faults, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return param.param.name; });

} // namespace
} // namespace skarvel
