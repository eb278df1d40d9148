// `skarvel verify` against a real sshd on loopback and the real rclone.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/backends/ssh/ssh.hpp"
#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/rclone_servers.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// Each test builds its targets over a private temporary directory, runs the real command through
// `verify` and compares the output line by line. The SSH server is the one thing the tests share;
// files, home and config belong to each test, so a test may add, link or leave out paths freely.
class Verify : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // One login up front records the host key, so no later ssh opens its stderr with the
    // "Permanently added" notice and the failure lines below stay exact.
    test::Sshd& sshd = test::shared_sshd();
    // The probe's result is dropped because only its effect on the known hosts matters. If the
    // server did not start, `SetUp` reports that for each test.
    if (sshd.ok()) {
      (void)process::run(ssh::probe(sshd.target("warmup", "/tmp"), "true", {}));
    }
  }

  // Lays out one source of each kind: a directory in the home, a plain file, a link to that file
  // and a link whose end `gone.txt` is never created. `backups` exists beforehand, so a
  // destination equal to it is "writable" and one directly below it "will be created".
  void SetUp() override {
    // Comes first because every test of the fixture depends on it, the rclone ones included:
    // `login` and the SSH targets read their values from this server.
    SKARVEL_REQUIRE_SERVICE(sshd().ok(), sshd().error());
    test::write_file(m_home / "Documents/a.txt", "a");
    test::write_file(m_dir / "notes.txt", "n");
    fs::create_symlink(m_dir / "notes.txt", m_dir / "link-to-notes");
    fs::create_symlink(m_dir / "gone.txt", m_dir / "dangling");
    fs::create_directories(m_dir / "backups");
  }

  static test::Sshd& sshd() { return test::shared_sshd(); }

  // The source is written with `~` on purpose: the expected lines name `m_home / "Documents"`, so
  // each use also checks that the tilde is expanded against the home given to the run.
  Target ssh_target(const std::string& dest) const {
    Target target = sshd().target("laptop", dest);
    target.sources = {"~/Documents"};
    return target;
  }

  // All these targets share one destination, and the target's name is appended to make its root:
  // "cloud" is looked for at `backups/cloud`. The name therefore decides whether the root exists,
  // as only directories a test creates there are found.
  Target rclone_target(const std::string& name) const {
    Target target;
    target.name = name;
    target.backend = Backend::rclone;
    target.dest = (m_dir / "backups").string();
    target.port = 0;
    target.sources = {"~/Documents"};
    return target;
  }

  std::string login() const { return sshd().user() + "@" + sshd().address(); }
  // Knows two forms only. An FTP target would get the rclone form here, so the FTP cases spell out
  // their own header. The SSH form leaves out the destination, which is why a caller may pass
  // `ssh_target("")` just to get it.
  std::string header(const Target& target) const {
    return target.backend == Backend::ssh
               ? fmt::format("== {} ({}) ==", target.name, login())
               : fmt::format("== {} (rclone {}/{}) ==", target.name, target.dest, target.name);
  }

  // Runs `verify` over exactly these targets. `env` is taken by value so that the two fixed
  // entries can be added to the caller's own. They keep the machine's setup out of the result: a
  // running ssh-agent could otherwise log in where a refusal is expected, and the user's rclone
  // config could change what rclone does.
  test::Console verify(const std::vector<Target>& targets,
                       std::vector<std::pair<std::string, std::string>> env = {}) const {
    Config config;
    config.targets = targets;
    env.emplace_back("SSH_AUTH_SOCK", "");
    env.emplace_back("RCLONE_CONFIG", (m_dir / "rclone.conf").string());
    return test::run_with_config(config, m_dir.path(), m_home, {"verify"}, std::move(env));
  }

  // The whole output of verifying one target whose lines are `lines` (header included).
  static void expect_one_target(const test::Console& console, Lines lines, bool passes) {
    // A target's block ends with a blank line whether it passed or not; the summary follows only
    // on success. A passing target thus prints its lines, "" and the summary with exit code 0, a
    // failing one its lines and "" with code 1 and the error on stderr. Whole vectors are
    // compared, so an extra or reordered line fails too.
    lines.emplace_back("");
    if (passes) {
      lines.emplace_back("All checks passed ✓");
    }
    EXPECT_EQ(console.out, lines);
    EXPECT_EQ(console.err, passes ? Lines{} : Lines{"error: some checks failed"});
    EXPECT_EQ(console.code, passes ? 0 : 1);
  }

  // A directory that holds only the named tools, as a PATH without everything else.
  fs::path tools_dir(const std::vector<std::string>& tools) const {
    // An empty list gives an empty directory, where no program can be found. Call it once per test
    // for a given tool: `create_symlink` throws if the link is already there.
    const fs::path dir = m_dir / "tools";
    fs::create_directories(dir);
    for (const auto& tool : tools) {
      fs::create_symlink("/usr/bin/" + tool, dir / tool);
    }
    return dir;
  }

  // Must stay declared before `m_home`, whose initializer reads it; members are initialized in the
  // order of declaration.
  test::TempDir m_dir;
  fs::path m_home = m_dir / "home";
};

// Each target below starts from `ssh_target` and differs in one point, so a changed line can be
// traced to that point. The table also fixes how far a check goes: a bad key, source or password
// does not stop it, but without a connection there is no destination line.
TEST_F(Verify, SshTargetLines) {
  const std::string dest = (m_dir / "backups").string();
  const std::string docs = (m_home / "Documents").string();
  const std::string key = sshd().plain_key().string();
  Target missing_key = ssh_target(dest);
  // The path is never created. The key line reports that, and the connection is still attempted,
  // so ssh's own warning about the file becomes the reason on the connection line.
  missing_key.key = (m_dir / "no-such-key").string();
  Target agent = ssh_target(dest);
  // With no key and no agent to ask, ssh has nothing to offer and the server refuses the login.
  agent.key.reset();
  // `backups` exists but `backups/new` does not, which gives "will be created". Compare the case
  // with `/no/such/dir`, where the parent is absent as well and the answer is `no-access`.
  Target home_key = ssh_target(dest + "/new");
  home_key.key = "~/.ssh/backup_ed25519";
  fs::create_directories(m_home / ".ssh");
  fs::copy_file(sshd().plain_key(), m_home / ".ssh/backup_ed25519");
  // ssh ignores a private key that group or others can read, so the copy is limited to its owner;
  // otherwise the login could fail for a reason this case is not about.
  fs::permissions(m_home / ".ssh/backup_ed25519", fs::perms::owner_read | fs::perms::owner_write);
  Target sources = ssh_target(dest);
  // Links are followed: the one to `notes.txt` passes, the dangling one fails, and the sources
  // after it are still listed.
  sources.sources = {(m_dir / "notes.txt").string(), (m_dir / "link-to-notes").string(),
                     (m_dir / "dangling").string(), "~/Documents"};
  Target silent = ssh_target(dest);
  // sshd runs a forced command in place of whatever the client asks for. The login itself works,
  // but the probe ends with code 1 and no output, so the line has no reason to quote and says
  // "failed".
  silent.key = sshd().forced_command_key("exit 1").string();
  Target odd_answer = ssh_target(dest);
  // The script tells the two checks apart by the command the client sent, which sshd leaves in
  // `SSH_ORIGINAL_COMMAND`. The connection check begins with `echo` and gets its answer; the
  // destination check gets "surprise", which must appear in the parentheses.
  odd_answer.key = sshd()
                       .forced_command_key("case $SSH_ORIGINAL_COMMAND in echo*) echo "
                                           "connection-ok;; *) echo surprise;; esac")
                       .string();
  Target broken_check = ssh_target(dest);
  // Here the `echo` command succeeds without printing anything, and the connection line still
  // passes: exit code 0 is enough for it. The destination check then exits with 2, which is
  // reported apart from an answer that is not understood.
  broken_check.key =
      sshd()
          .forced_command_key("case $SSH_ORIGINAL_COMMAND in echo*) exit 0;; *) exit 2;; esac")
          .string();
  Target unreadable_password = ssh_target(dest);
  // The variable is not set for the run, so the same message is expected twice: on the password's
  // own line, which comes first, and as the reason the connection failed.
  unreadable_password.password = "env:SKARVEL_TEST_UNSET_PASSWORD";

  const std::string key_ok = "  ✓ SSH key: " + key;
  const std::string docs_ok = "  ✓ source " + docs;
  // `lines` holds the block without its header, which the loop puts in front. `passes` is stated
  // for each case because a failure may sit in the middle, as with the dangling source, while the
  // last line still passes.
  const struct {
    const char* label;
    Target target;
    bool passes;
    Lines lines;
  } cases[] = {
      {"everything passes",
       ssh_target(dest),
       true,
       {key_ok, docs_ok, "  ✓ SSH connection", "  ✓ dest writable: " + dest}},
      {"key missing",
       missing_key,
       false,
       {"  ✗ SSH key missing: " + (m_dir / "no-such-key").string(), docs_ok,
        fmt::format("  ✗ SSH connection: Warning: Identity file {} not accessible: No such file "
                    "or directory.",
                    (m_dir / "no-such-key").string())}},
      {"no key: the agent is asked, and has nothing",
       agent,
       false,
       {"  · no key set (using ssh-agent)", docs_ok,
        fmt::format("  ✗ SSH connection: {}: Permission denied (publickey).", login())}},
      {"key under ~, dest to be created",
       home_key,
       true,
       {"  ✓ SSH key: " + (m_home / ".ssh/backup_ed25519").string(), docs_ok, "  ✓ SSH connection",
        "  ✓ dest will be created: " + dest + "/new"}},
      {"file, link to a file, dangling link",
       sources,
       false,
       {key_ok, "  ✓ source " + (m_dir / "notes.txt").string(),
        "  ✓ source " + (m_dir / "link-to-notes").string(),
        "  ✗ source " + (m_dir / "dangling").string(), docs_ok, "  ✓ SSH connection",
        "  ✓ dest writable: " + dest}},
      {"login refused without a word",
       silent,
       false,
       {"  ✓ SSH key: " + *silent.key, docs_ok, "  ✗ SSH connection: failed"}},
      {"dest answer not understood",
       odd_answer,
       false,
       {"  ✓ SSH key: " + *odd_answer.key, docs_ok, "  ✓ SSH connection",
        "  ✗ dest not accessible (surprise): " + dest}},
      {"dest check exits non-zero",
       broken_check,
       false,
       {"  ✓ SSH key: " + *broken_check.key, docs_ok, "  ✓ SSH connection",
        "  ✗ dest check failed"}},
      {"dest without a parent",
       ssh_target(dest + "/no/such/dir"),
       false,
       {key_ok, docs_ok, "  ✓ SSH connection",
        "  ✗ dest not accessible (no-access): " + dest + "/no/such/dir"}},
      {"password unreadable",
       unreadable_password,
       false,
       {"  ✗ password: target 'laptop': password reads $SKARVEL_TEST_UNSET_PASSWORD, which is "
        "not set",
        key_ok, docs_ok,
        "  ✗ SSH connection: target 'laptop': password reads $SKARVEL_TEST_UNSET_PASSWORD, "
        "which is not set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Lines expected = {header(c.target)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expect_one_target(verify({c.target}), expected, c.passes);
  }
}

// Each rclone or FTP target lists its root once, read-only, and says whether the remote
// answered: a root never written to is fine, a server that is down or refuses the login fails
// that target alone.
TEST_F(Verify, RcloneAndFtpTargetsContactTheRemote) {
  const fs::path served = m_dir / "ftp";
  // `offsite` exists on the server, so its root counts as reachable without the "no snapshots yet"
  // note. The other FTP cases fail at the connection or login and never get to a directory.
  fs::create_directories(served / "backups/offsite");
  const test::FtpServer server(served, "bob", "right", m_dir.path());
  SKARVEL_REQUIRE_SERVICE(server.ready(), "pyftpdlib: " + server.log());
  // Takes the sources from `rclone_target` and replaces the rest. The destination `/backups/` and
  // the name "offsite" become `:ftp:backups/offsite`: the outer slashes go and the name is
  // appended.
  const auto ftp = [&](const std::string& name, int port, const std::string& password) {
    Target t = rclone_target(name);
    t.backend = Backend::ftp;
    t.host = "127.0.0.1";
    t.user = "bob";
    t.password = password;
    t.dest = "/backups/";
    t.port = static_cast<std::uint16_t>(port);
    return t;
  };
  Target encrypted = rclone_target("vault");
  encrypted.crypt_password = "env:SKARVEL_TEST_CRYPT";
  // Only "stored" gets a root. "cloud" and "vault" have none, so they expect the "no snapshots
  // yet" form, and their absence can be checked again at the end.
  fs::create_directories(m_dir / "backups/stored");
  // Nothing may listen on this port while the "down" case runs, since that case expects the
  // connection to be refused.
  const int closed = test::free_port();
  const std::string docs_ok = "  ✓ source " + (m_home / "Documents").string();
  const std::string base = (m_dir / "backups").string();
  // A format string with the name left open. As it is a runtime value, fmt cannot check it at
  // compile time, hence the `fmt::runtime` around each use.
  const std::string ftp_header = "== {} (ftp bob@127.0.0.1:/backups/) ==";
  const std::string address = fmt::format("\"127.0.0.1:{}\"", closed);

  // There is no `passes` field, unlike in the SSH table: only the remote line, which is last, can
  // fail in these cases.
  const struct {
    const char* label;
    Target target;
    Lines lines;
  } cases[] = {
      {"local root not there yet",
       rclone_target("cloud"),
       {header(rclone_target("cloud")), docs_ok, "  ✓ rclone backend → " + base + "/cloud",
        "  ✓ remote reachable (no snapshots yet)"}},
      {"local root exists",
       rclone_target("stored"),
       {header(rclone_target("stored")), docs_ok, "  ✓ rclone backend → " + base + "/stored",
        "  ✓ remote reachable"}},
      {"ftp server answers",
       ftp("offsite", server.port(), "right"),
       {fmt::format(fmt::runtime(ftp_header), "offsite"),
        "  ✓ password readable from the config file", docs_ok,
        "  ✓ rclone backend → :ftp:backups/offsite", "  ✓ remote reachable"}},
      {"encrypted through the crypt remote",
       encrypted,
       {header(encrypted), "  ✓ crypt_password readable from $SKARVEL_TEST_CRYPT", docs_ok,
        "  ✓ rclone backend → " + base + "/vault", "  ✓ remote reachable (no snapshots yet)"}},
      {"ftp login refused",
       ftp("refused", server.port(), "wrong"),
       {fmt::format(fmt::runtime(ftp_header), "refused"),
        "  ✓ password readable from the config file", docs_ok,
        "  ✓ rclone backend → :ftp:backups/refused",
        fmt::format("  ✗ remote: NewFs: failed to make FTP connection to \"127.0.0.1:{}\": 530 "
                    "Authentication failed.",
                    server.port())}},
      {"ftp server down",
       ftp("down", closed, "right"),
       {fmt::format(fmt::runtime(ftp_header), "down"), "  ✓ password readable from the config file",
        docs_ok, "  ✓ rclone backend → :ftp:backups/down",
        fmt::format("  ✗ remote: NewFs: failed to make FTP connection to {}: dial tcp "
                    "127.0.0.1:{}: connect: connection refused",
                    address, closed)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The result is read from the last line: "  ✓ remote reachable" means exit code 0 and the
    // summary, "  ✗ remote: ..." means 1. A new case that fails on an earlier line would need its
    // own flag. The passphrase is set for every case, though only "vault" refers to it.
    expect_one_target(verify({c.target}, {{"SKARVEL_TEST_CRYPT", "crypt passphrase"}}), c.lines,
                      c.lines.back().starts_with("  ✓"));
  }
  // Verify only reads: nothing was created on either destination.
  EXPECT_FALSE(fs::exists(m_dir / "backups/cloud"));
  EXPECT_FALSE(fs::exists(m_dir / "backups/vault"));
  // This directory was there from the start, so it is its emptiness that shows nothing was
  // written.
  EXPECT_TRUE(fs::is_empty(served / "backups/offsite"));
}

// Without rclone on the child's PATH every rclone target fails; an SSH target does not care.
TEST_F(Verify, RcloneMissingFromPath) {
  const fs::path tools = tools_dir({"ssh"});
  // The rclone target comes first to show that its failure does not keep the SSH target from being
  // checked. Its block stops at the "not installed" line, without a backend or remote line.
  const auto console = verify({rclone_target("cloud"), ssh_target((m_dir / "backups").string())},
                              {{"PATH", tools.string()}});
  const std::string docs_ok = "  ✓ source " + (m_home / "Documents").string();
  EXPECT_EQ(
      console.out,
      (Lines{header(rclone_target("cloud")), docs_ok,
             "  ✗ rclone not installed (apt install rclone, or https://rclone.org)", "",
             header(ssh_target("")), "  ✓ SSH key: " + sshd().plain_key().string(), docs_ok,
             "  ✓ SSH connection", "  ✓ dest writable: " + (m_dir / "backups").string(), ""}));
  EXPECT_EQ(console.err, Lines{"error: some checks failed"});
  EXPECT_EQ(console.code, 1);
}

// Without ssh the connection line names the system's reason and the dest check is skipped.
TEST_F(Verify, SshMissingFromPath) {
  // PATH points to an empty directory, so the lookup of `ssh` fails. The key and source lines
  // still pass, as they need no outside program.
  const fs::path tools = tools_dir({});
  const Target target = ssh_target((m_dir / "backups").string());
  const auto console = verify({target}, {{"PATH", tools.string()}});
  EXPECT_EQ(console.out, (Lines{header(target), "  ✓ SSH key: " + sshd().plain_key().string(),
                                "  ✓ source " + (m_home / "Documents").string(),
                                "  ✗ SSH connection: No such file or directory", ""}));
  EXPECT_EQ(console.err, Lines{"error: some checks failed"});
  EXPECT_EQ(console.code, 1);
}

TEST_F(Verify, FirstConnectionNoticeIsNotTheReason) {
  // A server whose host key is not known yet: ssh records it and says so on stderr before the
  // remote command fails silently. The reason shown is still "failed", not the notice.
  test::Sshd fresh;
  // A server of its own is needed, because `SetUpTestSuite` has already made the shared one's host
  // key known.
  SKARVEL_REQUIRE_SERVICE(fresh.ok(), fresh.error());
  Target target = fresh.target("laptop", (m_dir / "backups").string());
  target.sources = {"~/Documents"};
  target.key = fresh.forced_command_key("exit 1").string();
  const auto console = verify({target}, {});
  // The header is built from the target itself, since `header` would print the login of the shared
  // server.
  EXPECT_EQ(
      console.out,
      (Lines{fmt::format("== laptop ({}) ==", target.ssh_dest()), "  ✓ SSH key: " + *target.key,
             "  ✓ source " + (m_home / "Documents").string(), "  ✗ SSH connection: failed", ""}));
  EXPECT_EQ(console.code, 1);
}

// The first target fails only on its source, and its remote is still contacted. The second passes
// every check, yet the summary is left out and the exit code is 1, because one failed target
// decides the whole run.
TEST_F(Verify, FirstTargetFailingDoesNotStopTheSecond) {
  Target broken = rclone_target("broken");
  broken.sources = {"~/Missing"};
  const std::string docs_ok = "  ✓ source " + (m_home / "Documents").string();
  const std::string base = (m_dir / "backups").string();
  const auto console = verify({broken, rclone_target("cloud")});
  EXPECT_EQ(
      console.out,
      (Lines{header(broken), "  ✗ source " + (m_home / "Missing").string(),
             "  ✓ rclone backend → " + base + "/broken", "  ✓ remote reachable (no snapshots yet)",
             "", header(rclone_target("cloud")), docs_ok, "  ✓ rclone backend → " + base + "/cloud",
             "  ✓ remote reachable (no snapshots yet)", ""}));
  EXPECT_EQ(console.err, Lines{"error: some checks failed"});
  EXPECT_EQ(console.code, 1);
}

// Both errors end the command before a target's block is printed, so stdout stays empty and only
// stderr speaks. The runs bypass the `verify` helper, which has no way to pass `-t`.
TEST_F(Verify, ConfigErrorsComeFirst) {
  Config config;
  const auto empty = test::run_with_config(config, m_dir.path(), m_home, {"verify"});
  EXPECT_EQ(empty.out, Lines{});
  EXPECT_EQ(empty.err, Lines{"error: the config has no targets — add a [[target]] block, or use "
                             "the ad-hoc flags (skarvel run --help)"});
  EXPECT_EQ(empty.code, 1);
  config.targets = {rclone_target("cloud")};
  const auto unknown = test::run_with_config(config, m_dir.path(), m_home, {"verify", "-t", "nas"});
  EXPECT_EQ(unknown.out, Lines{});
  EXPECT_EQ(unknown.err, Lines{"error: no target named 'nas'"});
  EXPECT_EQ(unknown.code, 1);
}

} // namespace
} // namespace skarvel
