#include "engine/backends/ssh/master.hpp"

#include "engine/backends/ssh/remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/snapshot.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/support.hpp"

namespace skarvel::ssh_master {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

Target nas() {
  Target t;
  t.name = "nas";
  t.host = "192.168.1.50";
  t.user = "backup";
  t.port = 2222;
  t.dest = "/srv/backups";
  return t;
}

TEST(SshMasterArgs, MasterClientsAndExit) {
  const fs::path socket = "/run/user/1000/skarvel/cm-42-0";
  EXPECT_EQ(master_args(nas(), socket),
            (Args{"-p", "2222", "-o", "StrictHostKeyChecking=accept-new", "-o",
                  "ServerAliveInterval=15", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-M",
                  "-S", socket.string(), "-o", "ControlPersist=no", "-N", "backup@192.168.1.50"}));
  // A password login is asked through askpass, which BatchMode would forbid.
  Target with_password = nas();
  with_password.password = "env:PW";
  const Args password_args = master_args(with_password, socket);
  EXPECT_EQ(std::count(password_args.begin(), password_args.end(), "BatchMode=yes"), 0);
  EXPECT_EQ(client_options(socket), (Args{"-S", socket.string(), "-o", "ControlMaster=no"}));
  // ssh expands "%" tokens in a control path.
  EXPECT_EQ(control_path("/home/a%hb/.cache/skarvel/cm-1-0"), "/home/a%%hb/.cache/skarvel/cm-1-0");
}

TEST(SshMasterArgs, SocketPathsAreUniqueAndFitASocketAddress) {
  EXPECT_EQ(socket_path("/run/user/1000/skarvel", 42, 3),
            fs::path("/run/user/1000/skarvel/cm-42-3"));
  EXPECT_NE(socket_path("/d", 42, 0), socket_path("/d", 42, 1));
  EXPECT_NE(socket_path("/d", 42, 0), socket_path("/d", 43, 0));
  // The master binds "{path}.{16 characters}" first: that must fit sun_path's 108 bytes.
  const std::string fits(max_socket_path - std::string("/cm-42-0").size(), 'd');
  ASSERT_TRUE(socket_path(fits, 42, 0));
  EXPECT_EQ(socket_path(fits, 42, 0)->native().size() + 17 + 1, 108U);
  EXPECT_EQ(socket_path(fits + "d", 42, 0), std::nullopt);
}

TEST(SshMasterArgs, CommandsGoThroughTheMaster) {
  const Args options = client_options("/s/cm-1-0");
  process::Command probe = process::captured("ssh", {"-p", "22", "backup@nas", "ls"});
  EXPECT_EQ(through(probe, options).argv, (Args{"ssh", "-S", "/s/cm-1-0", "-o", "ControlMaster=no",
                                                "-p", "22", "backup@nas", "ls"}));
  EXPECT_EQ(through(probe, {}).argv, probe.argv);
  EXPECT_EQ(through(process::captured("rsync", {"-a"}), options).argv, (Args{"rsync", "-a"}));

  const Args rsync{"-aAX", "-e", "ssh -p 22", "--", "/src/-e", "backup@nas:/d/"};
  EXPECT_EQ(through_transport(rsync, options),
            (Args{"-aAX", "-e", "ssh -p 22 -S /s/cm-1-0 -o ControlMaster=no", "--", "/src/-e",
                  "backup@nas:/d/"}));
  // A socket path with a space stays one word of rsync's transport.
  EXPECT_EQ(through_transport(rsync, client_options("/my home/cm-1-0"))[2],
            "ssh -p 22 -S '/my home/cm-1-0' -o ControlMaster=no");
  EXPECT_EQ(through_transport({"-a", "--", "-e", "x"}, options), (Args{"-a", "--", "-e", "x"}));
}

TEST(SshMasterArgs, FailureReasonIsTheMastersLastWord) {
  process::Exit exited;
  exited.code = 255;
  EXPECT_EQ(failure_reason("Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list "
                           "of known hosts.\r\nbackup@nas: Permission denied (publickey).\r\n",
                           exited),
            "backup@nas: Permission denied (publickey).");
  EXPECT_EQ(failure_reason("", exited), "ssh exited 255");
  process::Exit killed;
  killed.signal = 9;
  EXPECT_EQ(failure_reason("\n", killed), "ssh was killed by SIGKILL");
}

TEST(FinalizeListing, OnlyAWholeListingIsTrusted) {
  const Target t = nas();
  EXPECT_EQ(ssh::finalize_listing_cmd(t, "2024-03-07T21-05-09"),
            ssh::finalize_cmd(t, "2024-03-07T21-05-09") +
                " && { ls -1p -- '/srv/backups/nas' 2>/dev/null && echo .skarvel-listing-end; "
                "true; }");
  const struct {
    const char* label;
    std::string out;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"whole",
       "2024-03-06T21-00-00/\n2024-03-07T21-05-09/\nlatest\n.incomplete-x/\n"
       ".skarvel-listing-end\n",
       std::vector<std::string>{"2024-03-07T21-05-09", "2024-03-06T21-00-00"}},
      {"links and files named like snapshots",
       "2024-03-06T21-00-00/\n2027-01-03T09-59-00\n2026-01-01T00-00-00\n.skarvel-listing-end\n",
       std::vector<std::string>{"2024-03-06T21-00-00"}},
      {"CR LF", "2024-03-06T21-00-00/\r\n.skarvel-listing-end\r\n",
       std::vector<std::string>{"2024-03-06T21-00-00"}},
      {"the listing failed", "", std::nullopt},
      {"cut short", "2024-03-06T21-00-00/\n", std::nullopt},
      {"end line not last", ".skarvel-listing-end\n2024-03-06T21-00-00/\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ssh::read_finalize_listing(c.out), c.expected);
  }
}

TEST(SshMasterUnreachable, OnlyAHostThatCannotBeReachedCounts) {
  const struct {
    const char* err;
    bool unreachable;
  } cases[] = {
      {"ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n", true},
      {"ssh: connect to host nas port 22: Connection timed out\n", true},
      {"ssh: connect to host 10.0.0.9 port 22: No route to host\n", true},
      {"Connection timed out during banner exchange\nConnection to 127.0.0.1 port 2222 timed out\n",
       true},
      {"ssh: Could not resolve hostname nas: Name or service not known\n", true},
      {"Warning: Permanently added '[nas]:22' (ED25519) to the list of known hosts.\n"
       "backup@nas: Permission denied (publickey).\n",
       false},
      {"Control socket connect(/s/cm-1-0): disabling multiplexing\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(unreachable(c.err), c.unreachable);
  }
}

class SshMasterPlace : public ::testing::Test {
protected:
  test::TempDir m_dir;
  test::ScopedEnv m_env;
};

TEST_F(SshMasterPlace, FirstPlaceWhereTheSocketFits) {
  const fs::path runtime = m_dir / "runtime";
  const fs::path tmp = m_dir / "tmp";
  const fs::path fallback = m_dir / "cache" / "skarvel";
  const fs::path deep = m_dir / std::string(100, 'd');
  for (const auto& folder : {runtime, tmp, deep}) {
    fs::create_directories(folder);
  }
  const struct {
    const char* label;
    std::optional<std::string> runtime;
    fs::path tmp;
    fs::path fallback;
    std::optional<fs::path> dir; // nothing: made in `tmp`
    std::string error;
  } cases[] = {
      {"the runtime folder", runtime.string(), tmp, fallback, runtime / "skarvel", ""},
      {"no runtime folder", std::nullopt, tmp, fallback, std::nullopt, ""},
      {"a runtime folder that does not exist", (m_dir / "none").string(), tmp, fallback,
       std::nullopt, ""},
      {"a runtime folder too deep", deep.string(), tmp, fallback, std::nullopt, ""},
      {"only the fallback fits", deep.string(), deep, fallback, fallback, ""},
      {"nothing fits", std::nullopt, deep, deep / "skarvel", fs::path(),
       fmt::format("the socket path in {}/skarvel is too long", deep.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    m_env.set("XDG_RUNTIME_DIR", c.runtime);
    const auto place = socket_place(c.fallback, c.tmp, 42, 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(place) << place.error().message();
    EXPECT_EQ(test::mode_of(place->dir), 0700U);
    if (c.dir) {
      EXPECT_EQ(place->dir, *c.dir);
      EXPECT_FALSE(place->own);
    } else {
      EXPECT_EQ(place->dir.parent_path(), c.tmp);
      EXPECT_TRUE(place->dir.filename().string().starts_with("skarvel-42-")) << place->dir;
      EXPECT_TRUE(place->own);
      fs::remove(place->dir);
    }
  }
}

TEST_F(SshMasterPlace, RuntimeFolderOfSomebodyElseIsPassedOver) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a folder away";
  }
  const fs::path runtime = m_dir / "runtime";
  fs::create_directories(runtime / "skarvel");
  ASSERT_EQ(::chown((runtime / "skarvel").c_str(), 65534, 65534), 0);
  m_env.set("XDG_RUNTIME_DIR", runtime.string());
  const auto place = socket_place(m_dir / "cache", m_dir.path(), 42, 0);
  ASSERT_TRUE(place) << place.error().message();
  EXPECT_TRUE(place->own);
  EXPECT_EQ(place->dir.parent_path(), m_dir.path());
}

TEST(SshMultiplexSetting, DefaultsOnAndIsWrittenOnlyWhenOff) {
  const std::string base = "[[target]]\nname = \"nas\"\nhost = \"h\"\ndest = \"/d\"\n"
                           "sources = [\"/s\"]\n";
  for (const auto& [text, expected] :
       {std::pair{base, true}, std::pair{base + "ssh_multiplex = false\n", false},
        std::pair{base + "ssh_multiplex = true\n", true}}) {
    SCOPED_TRACE(text);
    const auto config = Config::parse(text);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->targets.at(0).ssh_multiplex, expected);
    const auto written = config->render();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->find("ssh_multiplex = false") != std::string::npos, !expected) << *written;
    EXPECT_EQ(written->find("ssh_multiplex = true"), std::string::npos) << *written;
  }
  const auto wrong = Config::parse(base + "ssh_multiplex = \"no\"\n");
  EXPECT_FALSE(wrong);
}

} // namespace
} // namespace skarvel::ssh_master
