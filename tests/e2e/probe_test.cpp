// `skarvel verify --probe` end to end: the built binary against the private sshd, local disks
// (real tmpfs, ramfs and FUSE mounts), and rclone against a local path and `rclone serve webdav`.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/backends/ssh/ssh.hpp"
#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// These lines are compared whole, marker and leading spaces included, so a change of wording in
// the binary has to be made here too. `metadata_lost` and `links_work` are also checked for
// absence, and that check would pass unnoticed if the text drifted.
const std::string links_work =
    "  ✓ hard links work: files unchanged since the last snapshot take no new space";
const std::string links_refused = "  ⚠ the destination's file system refuses hard links: every "
                                  "snapshot is a full copy and takes the whole size again";
const std::string metadata_kept = "  ✓ ACLs and extended attributes are kept";
const std::string metadata_lost =
    "  ✗ the destination keeps neither ACLs nor extended attributes: every backup will end in "
    "rsync exit 23 — put the destination on a file system that keeps them (ext4, xfs or btrfs, "
    "mounted with acl and user_xattr)";

// A file system mounted for one test on a folder of its own, unmounted (lazily, should a test
// have failed with something open there) when dropped.
class Mount {
public:
  // `mount -t {type} {type} {dir}`, or, for "fuse", `rclone mount` of a local folder.
  Mount(const fs::path& dir, const std::string& type) : m_dir(dir) {
    // A mount that fails does not throw: the result goes into `m_mounted` and the reason into
    // `m_error`, and the test hands both to SKARVEL_REQUIRE_SERVICE before it uses the folder.
    fs::create_directories(m_dir);
    if (type == "fuse") {
      m_fuse = true;
      // The backing folder sits beside the mount point, for example `fuse-backing` next to `fuse`.
      // Inside the mount point it would be hidden by the mount itself.
      const fs::path backing = m_dir.parent_path() / (m_dir.filename().string() + "-backing");
      fs::create_directories(backing);
      const auto exit = process::run(process::captured(
          "rclone", {"mount", backing.string(), m_dir.string(), "--daemon", "--config=/dev/null"}));
      // Without an exit there was no finished command whose stderr could be quoted, so the error's
      // own message stands in. The text is stored after a success as well; `ok()` decides, not an
      // empty error.
      m_error = exit ? exit->err : exit.error().message();
      // The order matters: the wait of up to 10 seconds starts only once rclone has returned 0, so
      // a failed start is reported at once.
      m_mounted = exit && exit->code == 0 && mounted_within(10s);
    } else {
      const auto exit =
          process::run(process::captured("mount", {"-t", type, type, m_dir.string()}));
      m_error = exit ? exit->err : exit.error().message();
      m_mounted = exit && exit->code == 0;
    }
  }
  // Mounts are locals of a test body, so they are unmounted before the fixture's `m_env` goes,
  // whose folder holds the mount points.
  ~Mount() {
    if (m_mounted) {
      // `args[0]` is the program and the rest its arguments. A FUSE mount is released with its own
      // helper, the others with plain `umount`; `-z` and `-l` are the lazy forms of each. The
      // result is dropped because a destructor has nobody to report it to.
      const auto args = m_fuse ? std::vector<std::string>{"fusermount3", "-u", "-z", m_dir.string()}
                               : std::vector<std::string>{"umount", "-l", m_dir.string()};
      (void)process::run(process::captured(args[0], {args.begin() + 1, args.end()}));
    }
  }
  // A copy would unmount the same folder a second time, so tests hold a mount by reference.
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ok() const { return m_mounted; }
  const std::string& error() const { return m_error; }
  const fs::path& path() const { return m_dir; }

private:
  bool listed() const {
    // The kernel lists one mount per line as source, folder, type and options, separated by
    // spaces. The space on both sides makes the match exact: `/x/fuse` does not match
    // `/x/fuse-backing`. The folder's path must hold no space itself, as the kernel writes one as
    // `\040`.
    const std::string mounts = test::read_file("/proc/self/mounts");
    return mounts.find(" " + m_dir.string() + " ") != std::string::npos;
  }
  // `rclone mount --daemon` may come back before the kernel shows the mount.
  bool mounted_within(std::chrono::milliseconds timeout) const {
    // The steady clock keeps the deadline right if the wall clock is set meanwhile. The list is
    // read before the deadline is checked, so there is at least one look.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!listed()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  fs::path m_dir;
  // Chosen by the constructor, read by the destructor to pick the matching unmount command.
  bool m_fuse = false;
  bool m_mounted = false;
  std::string m_error;
};

// Every name under `dir` that a probe leaves behind when it does not clean up.
Lines leftovers(const fs::path& dir) {
  Lines found;
  // The error-code forms turn a missing `dir` into an empty list and end the walk when a folder
  // vanishes under it. The interrupt test needs this, since it calls this over and over while the
  // binary is creating and removing folders there; the throwing forms could abort it.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".skarvel-probe-")) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

std::string joined(const Lines& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// Compares the whole line, so a text that is only part of a longer line does not count.
bool has(const Lines& lines, const std::string& line) {
  return std::ranges::find(lines, line) != lines.end();
}

// The free-space line: "  ✓ {size} free at {where}".
bool has_free_line(const Lines& lines, const std::string& where) {
  // The size differs from machine to machine, so only the start and the end of the line are
  // checked.
  return std::ranges::any_of(lines, [&](const std::string& line) {
    return line.starts_with("  ✓ ") && line.ends_with(" free at " + where);
  });
}

// Each check goes the same way: build a target, let `verify` save it as the only one in the config
// and run the binary, then look at the exit code, the lines printed and what is left on disk.
class Probe : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // One login up front records the host key, so no ssh of a test says so on its stderr.
    test::Sshd& sshd = test::shared_sshd();
    // The result is ignored; a test that needs the server checks it for itself. Without this
    // login, the host key note could land in the stderr that the tests compare exactly.
    if (sshd.ok()) {
      (void)process::run(ssh::probe(sshd.target("warmup", "/tmp"), "true", {}));
    }
  }

  void SetUp() override { test::write_file(m_src / "a.txt", "a"); }

  Target ssh_target(const fs::path& dest) const {
    Target t = test::shared_sshd().target("laptop", dest.string());
    t.sources = {m_src.string()};
    return t;
  }

  Target local_target(const fs::path& dest) const { return test::local_target("usb", dest, m_src); }

  // `host` names the rclone remote; left empty, `dest` is a path on this machine.
  Target rclone_target(const std::string& host, const std::string& dest) const {
    Target t;
    t.name = "cloud";
    t.backend = Backend::rclone;
    t.host = host;
    t.dest = dest;
    t.port = 0;
    t.sources = {m_src.string()};
    return t;
  }

  // A method of its own returning void, because ASSERT_TRUE can only be used in such a function.
  void save(const Target& t) const {
    Config config;
    config.targets = {t};
    auto saved = config.save(m_env.config());
    ASSERT_TRUE(saved) << saved.error().message();
  }

  test::Console verify(const Target& t, std::vector<std::string> args = {"verify", "--probe"},
                       const test::EnvPairs& extra = {}) const {
    save(t);
    const auto exit = m_env.skarvel(args, extra);
    return {exit.code, test::lines_of(exit.out), test::lines_of(exit.err)};
  }

  test::RunEnv m_env;
  fs::path m_src = m_env.dir() / "src";
};

TEST_F(Probe, SshAndLocalDestinations) {
  SKARVEL_REQUIRE_SERVICE(test::shared_sshd().ok(), test::shared_sshd().error());
  const Mount tmpfs(m_env.dir() / "tmpfs", "tmpfs");
  const Mount ramfs(m_env.dir() / "ramfs", "ramfs");
  const Mount fuse(m_env.dir() / "fuse", "fuse");
  SKARVEL_REQUIRE_SERVICE(tmpfs.ok(), "tmpfs: " + tmpfs.error());
  SKARVEL_REQUIRE_SERVICE(ramfs.ok(), "ramfs: " + ramfs.error());
  SKARVEL_REQUIRE_SERVICE(fuse.ok(), "rclone mount: " + fuse.error());
  // The mounts are held by reference since they cannot be copied, which also lets the loop
  // recognise ramfs by its address.
  const struct {
    const char* label;
    const Mount& mount;
    std::string dest; // inside the mount
    bool passes;
    Lines lines; // among the output
  } cases[] = {
      {"tmpfs keeps everything", tmpfs, "", true, {links_work, metadata_kept}},
      {"dest not made yet: probed where it will be",
       tmpfs,
       "new",
       true,
       {links_work, metadata_kept}},
      {"ramfs keeps no ACLs or extended attributes", ramfs, "", false, {links_work, metadata_lost}},
      {"a FUSE mount refuses hard links", fuse, "", false, {links_refused}},
  };
  // Four cases over two transports, less the one skipped below, make seven runs of the binary.
  for (const auto& c : cases) {
    for (const bool over_ssh : {true, false}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.label, over_ssh ? "ssh" : "local"));
      // Joining an empty name would add a trailing slash, `/x/tmpfs/` instead of `/x/tmpfs`, and
      // the free-space line is compared with this exact path.
      const fs::path dest = c.dest.empty() ? c.mount.path() : c.mount.path() / c.dest;
      if (!over_ssh && !c.dest.empty()) {
        continue; // a local dest must exist
      }
      const auto console = verify(over_ssh ? ssh_target(dest) : local_target(dest));
      EXPECT_EQ(console.code, c.passes ? 0 : 1) << joined(console.out);
      for (const auto& line : c.lines) {
        EXPECT_TRUE(has(console.out, line)) << line << "\n" << joined(console.out);
      }
      EXPECT_TRUE(std::ranges::any_of(console.out, [](const std::string& line) {
        return line.starts_with("  ✓ rsync ") && line.ends_with(" at the destination");
      })) << joined(console.out);
      // ramfs has no size to report.
      if (&c.mount != &ramfs) {
        EXPECT_TRUE(has_free_line(console.out, dest.string())) << joined(console.out);
      }
      EXPECT_EQ(console.err, c.passes ? Lines{} : Lines{"error: some checks failed"});
      // The search starts at the root of the mount rather than at `dest`, which does not exist in
      // the "new" case and would give an empty list whatever was left above it.
      EXPECT_EQ(leftovers(c.mount.path()), Lines{});
      EXPECT_FALSE(fs::exists(c.mount.path() / "new")) << "dest made by a probe";
    }
  }
}

TEST_F(Probe, WithoutTheFlagNothingIsProbedOrWritten) {
  SKARVEL_REQUIRE_SERVICE(test::shared_sshd().ok(), test::shared_sshd().error());
  // ramfs is chosen because probing it fails the target, as the test above shows, so exit code 0
  // here tells that the probe did not run.
  const Mount ramfs(m_env.dir() / "ramfs", "ramfs");
  SKARVEL_REQUIRE_SERVICE(ramfs.ok(), "ramfs: " + ramfs.error());
  for (const Target& t : {ssh_target(ramfs.path()), local_target(ramfs.path())}) {
    SCOPED_TRACE(t.name);
    const auto console = verify(t, {"verify"});
    // The ACL finding would fail it; without --probe it is not asked.
    EXPECT_EQ(console.code, 0) << joined(console.out);
    EXPECT_FALSE(has(console.out, metadata_lost));
    EXPECT_FALSE(has(console.out, links_work));
    EXPECT_TRUE(fs::is_empty(ramfs.path()));
  }
}

// The test folder goes also when the probe is interrupted mid-way: a server that holds the
// probe's first command open until the signal comes.
TEST_F(Probe, InterruptedProbeRemovesItsTestFolder) {
  // sshd runs a forced command in place of the one asked for, which it passes in
  // SSH_ORIGINAL_COMMAND. Here a command containing `mkdir` is carried out and its session then
  // held for 20 seconds, so the folder exists while the probe still waits; other commands run
  // straight through.
  test::Sshd& sshd = test::shared_sshd();
  SKARVEL_REQUIRE_SERVICE(sshd.ok(), sshd.error());
  const fs::path dest = m_env.dir() / "backups";
  fs::create_directories(dest);
  Target t = ssh_target(dest);
  // The quotes are escaped for the authorized_keys line.
  t.key = sshd.forced_command_key(
                  "case $SSH_ORIGINAL_COMMAND in *mkdir*) sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"; "
                  "exec sleep 20;; *) exec sh -c \\\"$SSH_ORIGINAL_COMMAND\\\";; esac")
              .string();
  save(t);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    test::BackgroundSkarvel run(m_env.with_config({"verify", "--probe"}), m_env.env(), m_env.dir());
    // The signal must wait until the folder is there. Sent earlier, it could end the run before
    // there was anything to remove, and the test would prove nothing.
    ASSERT_TRUE(run.wait_until([&] { return !leftovers(dest).empty(); }, 20s)) << run.err();
    run.signal(signal);
    const auto exit = run.wait(20s);
    EXPECT_EQ(exit.code, 1) << exit.out << exit.err;
    EXPECT_TRUE(exit.err.ends_with("error: interrupted\n")) << exit.out << exit.err;
    // The second round relies on this too: a folder left by SIGINT would satisfy its wait before
    // its own probe had made one.
    EXPECT_EQ(leftovers(dest), Lines{});
  }
}

TEST_F(Probe, RcloneRemotes) {
  const fs::path local_dest = m_env.dir() / "rclone-local";
  fs::create_directories(local_dest);
  const fs::path served = m_env.dir() / "dav";
  fs::create_directories(served / "backups");
  const test::WebDavServer server(served, m_env.dir());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "rclone serve webdav: " + server.log());
  test::EnvPairs dav = server.remote_env();
  // Same server and same folder; rclone takes the setting `vendor` of the remote `dav` from this
  // variable, so the vendor alone accounts for the different findings.
  test::EnvPairs owncloud = dav;
  owncloud.emplace_back("RCLONE_CONFIG_DAV_VENDOR", "owncloud");

  const std::string no_copies = "  ⚠ no server-side copies: every snapshot uploads every file "
                                "again and takes the whole size";
  const std::string times = "  ✓ modification times are kept";
  const std::string no_times = "  ⚠ no modification times: restored files get the time of "
                               "their upload, not their own";
  const struct {
    const char* label;
    Target target;
    test::EnvPairs env;
    Lines lines;
  } cases[] = {
      {"a local path copies nothing on the server",
       rclone_target("", local_dest.string()),
       {},
       {no_copies, times,
        "  ✓ content hashes (md5, sha1, whirlpool, …): `check` compares without downloading"}},
      {"plain WebDAV keeps no times and no hashes",
       rclone_target("dav", "backups"),
       dav,
       {"  ⚠ server-side copies are not used without modification times: every snapshot "
        "uploads every file again and takes the whole size",
        no_times, "  ⚠ no content hashes: `check` must download every file to compare it"}},
      {"WebDAV that reports a vendor copies on the server",
       rclone_target("dav", "backups"),
       owncloud,
       {"  ✓ server-side copies: files unchanged since the last snapshot are copied on the "
        "server, not uploaded",
        times, "  ✓ content hashes (md5, sha1): `check` compares without downloading"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto console = verify(c.target, {"verify", "--probe"}, c.env);
    // Warnings do not fail it.
    EXPECT_EQ(console.code, 0) << joined(console.err);
    EXPECT_EQ(console.out.back(), "All checks passed ✓");
    const auto first = std::ranges::find(console.out, c.lines.front());
    ASSERT_NE(first, console.out.end()) << joined(console.out);
    EXPECT_EQ(Lines(first, first + static_cast<std::ptrdiff_t>(c.lines.size())), c.lines);
  }
  EXPECT_TRUE(
      has_free_line(verify(rclone_target("", local_dest.string()), {"verify", "--probe"}).out,
                    local_dest.string()));
  // Nothing was written on either remote.
  EXPECT_TRUE(fs::is_empty(local_dest));
  // Looks at the folder behind the WebDAV server directly on disk, so the answer does not depend
  // on what the server lists.
  EXPECT_TRUE(fs::is_empty(served / "backups"));
}

} // namespace
} // namespace skarvel
