// Hostile values in every configuration field and every option value, run through the real
// commands against the private sshd, a mounted drive and rclone on local paths. Each value
// that a shell would read as a command carries `touch {sentinel}`; each case must end in a
// clear error or treat the value as plain data, with no sentinel and no escaped file created
// anywhere, and no shell started by us or by the tools we start (every exec is traced).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/disks.hpp"
#include "tests/support/run_env.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The hostile values. `base` is the ordinary value of the field (a path, a name, a URL), which
// most values extend so that they pass the checks a plain typo would fail; `token` names the
// sentinel file a command inside the value would create, and the file a ".." would escape to.
struct Value {
  const char* label;
  std::string (*make)(const std::string& base, const std::string& token);
};

std::string pwned(const std::string& token) { return "skarvel-pwned-" + token; }
std::string escaped(const std::string& token) { return "skarvel-escaped-" + token; }

const Value hostile_values[] = {
    {"leading_dash",
     [](const std::string&, const std::string& t) { return "-oProxyCommand=touch " + pwned(t); }},
    {"spaces", [](const std::string& b, const std::string&) { return b + " two  words "; }},
    {"single_quotes", [](const std::string& b, const std::string&) { return b + "'it''s'"; }},
    {"double_quotes", [](const std::string& b, const std::string&) { return b + "\"q\\\"\""; }},
    {"command_substitution",
     [](const std::string& b, const std::string& t) { return b + "$(touch " + pwned(t) + ")"; }},
    {"backquotes",
     [](const std::string& b, const std::string& t) { return b + "`touch " + pwned(t) + "`"; }},
    {"semicolon",
     [](const std::string& b, const std::string& t) { return b + ";touch " + pwned(t) + ";"; }},
    {"pipe",
     [](const std::string& b, const std::string& t) { return b + "|touch " + pwned(t) + "|"; }},
    {"newline",
     [](const std::string& b, const std::string& t) { return b + "\ntouch " + pwned(t) + "\n"; }},
    {"invalid_utf8", [](const std::string& b, const std::string&) { return b + "x\xff\xfe\xc3"; }},
    {"5000_bytes",
     [](const std::string& b, const std::string&) { return b + std::string(5000, 'a'); }},
    {"dot_dot",
     [](const std::string& b, const std::string& t) {
       return (b.empty() ? std::string("..") : b + "/..") + "/" + escaped(t);
     }},
};

// A TOML basic string holding `s` byte for byte: quotes, backslashes and control characters
// escaped, every other byte (invalid UTF-8 too) written as it is.
std::string toml_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One target as TOML keys in file order, each value already written as TOML.
using Keys = std::vector<std::pair<std::string, std::string>>;

void set_key(Keys& keys, const std::string& key, const std::string& toml) {
  for (auto& [k, v] : keys) {
    if (k == key) {
      v = toml;
      return;
    }
  }
  keys.emplace_back(key, toml);
}

std::string config_text(const Keys& target, const Keys& schedule) {
  std::string text = "[[target]]\n";
  for (const auto& [key, value] : target) {
    text += key + " = " + value + "\n";
  }
  if (!schedule.empty()) {
    text += "\n[[schedule]]\n";
    for (const auto& [key, value] : schedule) {
      text += key + " = " + value + "\n";
    }
  }
  return text;
}

// How one command ended, with the programs it (and its children) started.
struct Traced {
  process::Exit exit;
  std::vector<std::string> programs; // the path of every exec, in order
};

// Each test gets its own world: a home with a folder to back up, a destination folder for the
// ssh and rclone targets, a mounted drive for the local one, and a token that names its
// sentinel files.
class Hostile : public ::testing::Test {
public:
  fs::path documents() const { return m_env.home() / "Documents"; }
  fs::path drive() const { return m_env.dir() / "drive"; }
  fs::path backups(const std::string& backend) const { return m_env.dir() / "backups" / backend; }

protected:
  void SetUp() override {
    SKARVEL_REQUIRE_SERVICE(test::shared_sshd().ok(), test::shared_sshd().error());
    m_token = fmt::format("{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    test::write_file(documents() / "a.txt", "a");
    fs::create_directories(m_env.dir() / "backups");
    m_drive = std::make_unique<test::Disk>(drive(), "16m");
    ASSERT_TRUE(m_drive->ok()) << m_drive->error();
    m_env.set("ASAN_OPTIONS", "detect_leaks=0"); // LeakSanitizer cannot run under a tracer
    // Relative values land in the world, never in the build tree.
    m_cwd = fs::current_path();
    fs::current_path(m_env.dir());
  }

  void TearDown() override {
    if (!m_cwd.empty()) {
      fs::current_path(m_cwd);
    }
    m_drive.reset();
    // No case may leave a sentinel or an escaped file behind anywhere it could reach, also as
    // the first part of a longer name (a tool that takes "{name}:{rest}" as one folder).
    for (const fs::path& dir : {fs::path("/"), fs::path("/tmp"), fs::path("/root"),
                                fs::temp_directory_path(), m_env.dir().parent_path(), m_cwd}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(pwned(m_token)) || name.starts_with(escaped(m_token))) {
          ADD_FAILURE() << "created outside the test's folder: " << entry.path();
          fs::remove_all(entry.path(), ec);
        }
      }
    }
  }

  // The ordinary target of each backend, as TOML keys.
  Keys base_target(const std::string& backend) const {
    const test::Sshd& sshd = test::shared_sshd();
    Keys keys = {{"name", toml_string("t" + backend)}};
    if (backend == "ssh") {
      keys.insert(keys.end(), {{"host", toml_string(sshd.address())},
                               {"user", toml_string(sshd.user())},
                               {"port", std::to_string(sshd.port())},
                               {"key", toml_string(sshd.plain_key().string())},
                               {"dest", toml_string(backups("ssh").string())}});
    } else if (backend == "local") {
      keys.insert(
          keys.end(),
          {{"backend", "\"local\""}, {"host", "\"\""}, {"dest", toml_string(drive().string())}});
    } else {
      keys.insert(keys.end(), {{"backend", "\"rclone\""},
                               {"host", "\"\""},
                               {"dest", toml_string(backups("rclone").string())}});
    }
    keys.emplace_back("sources", "[" + toml_string(documents().string()) + "]");
    return keys;
  }

  // Runs `skarvel -c {config} {args}` under strace, which records every exec of it and of
  // every process below it.
  Traced traced(const Args& args, const std::string& input = "", bool with_config = true) const {
    Traced result = traced_once(args, input, with_config);
    // Under heavy load strace itself now and then loses track of a tracee ("strace: Unexpected
    // wait status"); that says nothing about us, so such a run is made once more.
    const auto lines = test::lines_of(result.exit.err);
    if (std::ranges::any_of(lines,
                            [](const std::string& l) { return l.starts_with("strace: "); })) {
      result = traced_once(args, input, with_config);
    }
    return result;
  }

  Traced traced_once(const Args& args, const std::string& input, bool with_config) const {
    const fs::path log = m_env.dir() / "exec.log";
    fs::remove(log);
    process::Command command;
    // The seccomp filter stops the tracees at execve alone, not at every system call.
    command.argv = {"strace", "-f",         "--seccomp-bpf",       "-qq", "-e", "trace=execve",
                    "-o",     log.string(), test::skarvel_binary()};
    for (const auto& arg : with_config ? m_env.with_config(args) : args) {
      command.argv.push_back(arg);
    }
    command.env = m_env.env();
    if (!input.empty()) {
      command.in = process::In::data;
      command.input = input;
    }
    auto exit = process::run(command);
    Traced result;
    if (exit) {
      result.exit = std::move(*exit);
    }
    for (const auto& line : test::lines_of(test::read_file(log))) {
      const auto at = line.find("execve(\"");
      if (at != std::string::npos) {
        const auto start = at + 8;
        result.programs.push_back(line.substr(start, line.find('"', start) - start));
      }
    }
    return result;
  }

  // The rules every hostile case obeys.
  void expect_sound(const Traced& run, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(run.programs.empty()) << "strace did not trace the command";
    for (const auto& program : run.programs) {
      const std::string base = fs::path(program).filename().string();
      const std::string_view shells[] = {"sh", "bash", "dash", "zsh", "fish", "ksh", "busybox"};
      EXPECT_EQ(std::ranges::find(shells, base), std::end(shells)) << "a shell ran: " << program;
    }
    EXPECT_EQ(run.exit.signal, 0);
    EXPECT_TRUE(run.exit.code == 0 || run.exit.code == 1 || run.exit.code == 2)
        << "exit " << run.exit.code << "\n"
        << run.exit.err;
    EXPECT_EQ(run.exit.err.find("Sanitizer"), std::string::npos) << run.exit.err;
    EXPECT_EQ(run.exit.err.find("runtime error"), std::string::npos) << run.exit.err;
    // A usage error is CLI11's own line and the help hint (exit 2); any other failure has the
    // program's "error: …" line or a per-target "  …" line.
    if (run.exit.code == 2) {
      EXPECT_NE(run.exit.err.find("Run with --help for more information."), std::string::npos)
          << run.exit.err;
    } else if (run.exit.code != 0) {
      const auto lines = test::lines_of(run.exit.err);
      EXPECT_TRUE(std::ranges::any_of(
          lines,
          [](const std::string& l) { return l.starts_with("error: ") || l.starts_with("  "); }))
          << "no error line:\n"
          << run.exit.err;
    }
    expect_no_sentinel(what);
  }

  // A target that does not log in over SSH never starts ssh, whatever its values say.
  static void expect_no_ssh(const Traced& run, const std::string& what) {
    for (const auto& program : run.programs) {
      EXPECT_NE(fs::path(program).filename(), "ssh") << what;
    }
  }

  // Nothing named like a sentinel anywhere in the world, nor in the login's home, where a
  // remote command runs.
  void expect_no_sentinel(const std::string& what) {
    for (const fs::path& dir : {fs::path("/root"), m_env.dir(), fs::current_path()}) {
      EXPECT_FALSE(fs::exists(dir / pwned(m_token))) << what << ": " << (dir / pwned(m_token));
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(m_env.dir(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == pwned(m_token)) {
        ADD_FAILURE() << what << ": sentinel created at " << it->path();
        fs::remove_all(it->path(), ec);
        break;
      }
    }
  }

  test::RunEnv m_env;
  std::string m_token;
  fs::path m_cwd;
  std::unique_ptr<test::Disk> m_drive;
};

// ---------------------------------------------------------------------------------------------
// Configuration fields

// Where a field's hostile value goes: a string key of the target (or of a schedule beside it),
// a list key holding the value as its one element, or a secret reference in one of its forms.
enum class Shape { string, list, schedule };

struct FieldCase {
  const char* field;
  const char* backend;
  Shape shape;
  const char* prefix; // put before the value ("env:", "keyring:") for secret references
  // The ordinary value the hostile ones extend (paths, URLs, names); from the world.
  std::function<std::string(const Hostile&)> base;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.field << " (" << c.backend << ")"; }

class HostileConfig : public Hostile, public ::testing::WithParamInterface<FieldCase> {
public:
  // The folder of the one source as a valid value of its own: made on disk so that a run can
  // copy it, when the file system takes its name.
  void make_source(const std::string& path) const {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec) {
      test::write_file(fs::path(path) / "b.txt", "b");
    }
  }

  void expect_snapshot_where_named(const FieldCase& c, const std::string& text,
                                   const std::string& what) const;
};

// A run that succeeded took the value as it is: the snapshot root is the configured dest and
// name, byte for byte, and holds a snapshot.
void HostileConfig::expect_snapshot_where_named(const FieldCase& c, const std::string& text,
                                                const std::string& what) const {
  const std::string field = c.field;
  if (c.shape != Shape::string || (field != "dest" && field != "name")) {
    return;
  }
  const std::string backend = c.backend;
  const fs::path dest = field == "dest"       ? fs::path(text)
                        : backend == "local"  ? drive()
                        : backend == "rclone" ? backups("rclone")
                                              : backups("ssh");
  const fs::path root = dest / (field == "name" ? text : "t" + backend);
  // rclone resolves ".." in its paths by their text, before any folder on the way exists.
  bool snapshot = false;
  for (const fs::path& dir : {root, root.lexically_normal()}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      snapshot =
          snapshot || (entry.is_directory() && entry.path().filename().string().size() == 19);
    }
  }
  EXPECT_TRUE(snapshot) << what << ": no snapshot in " << root;
}

// Every command that reads a target's fields on its way to the destination (prune lists the
// snapshots as `list` does); a schedule is only read and kept.
const std::vector<Args> config_commands = {
    {"verify"}, {"run"}, {"list"}, {"check"}, {"secrets", "check"},
};
const std::vector<Args> schedule_commands = {{"verify"}, {"list"}};

TEST_P(HostileConfig, EndsInAClearErrorOrPlainData) {
  const FieldCase& c = GetParam();
  const std::string base = c.base ? c.base(*this) : std::string();
  for (const Value& value : hostile_values) {
    const std::string text = std::string(c.prefix) + value.make(base, m_token);
    Keys target = base_target(c.backend);
    Keys schedule;
    switch (c.shape) {
    case Shape::string:
      set_key(target, c.field, toml_string(text));
      break;
    case Shape::list:
      set_key(target, c.field, "[" + toml_string(text) + "]");
      if (std::string_view(c.field) == "sources" && text.starts_with('/')) {
        make_source(text);
      }
      break;
    case Shape::schedule:
      schedule = {{"name", "\"nightly\""},
                  {"target", toml_string("t" + std::string(c.backend))},
                  {"frequency", "\"daily\""}};
      set_key(schedule, c.field, toml_string(text));
      break;
    }
    if (std::string_view(c.field) == "crypt_salt") {
      set_key(target, "crypt_password", "\"pw\"");
    }
    m_env.write_config(config_text(target, schedule));
    for (const auto& args : c.shape == Shape::schedule ? schedule_commands : config_commands) {
      const Traced run = traced(args);
      const std::string what =
          fmt::format("{} = {} ({}): {}", c.field, value.label, c.backend, fmt::join(args, " "));
      expect_sound(run, what);
      if (std::string_view(c.backend) != "ssh") {
        expect_no_ssh(run, what);
      }
      if (args.front() == "run" && run.exit.code == 0) {
        expect_snapshot_where_named(c, text, what);
      }
    }
  }
}

std::string fixed(const char* value) { return value; }

const FieldCase field_cases[] = {
    {"name", "ssh", Shape::string, "", [](const Hostile&) { return fixed("nas"); }},
    {"name", "local", Shape::string, "", [](const Hostile&) { return fixed("usb"); }},
    {"name", "rclone", Shape::string, "", [](const Hostile&) { return fixed("cloud"); }},
    {"backend", "ssh", Shape::string, "", [](const Hostile&) { return fixed("ssh"); }},
    {"host", "ssh", Shape::string, "",
     [](const Hostile&) { return test::shared_sshd().address(); }},
    {"host", "rclone", Shape::string, "", nullptr},
    {"user", "ssh", Shape::string, "", [](const Hostile&) { return test::shared_sshd().user(); }},
    {"key", "ssh", Shape::string, "",
     [](const Hostile&) { return test::shared_sshd().plain_key().string(); }},
    {"password", "ssh", Shape::string, "", nullptr},
    {"password", "ssh", Shape::string, "env:", nullptr},
    {"password", "ssh", Shape::string, "keyring:", nullptr},
    {"dest", "ssh", Shape::string, "", [](const Hostile& h) { return h.backups("ssh").string(); }},
    {"dest", "local", Shape::string, "", [](const Hostile& h) { return h.drive().string(); }},
    {"dest", "rclone", Shape::string, "",
     [](const Hostile& h) { return h.backups("rclone").string(); }},
    {"sources", "ssh", Shape::list, "", [](const Hostile& h) { return h.documents().string(); }},
    {"sources", "local", Shape::list, "", [](const Hostile& h) { return h.documents().string(); }},
    {"sources", "rclone", Shape::list, "", [](const Hostile& h) { return h.documents().string(); }},
    {"exclude", "ssh", Shape::list, "", [](const Hostile&) { return fixed("*.tmp"); }},
    {"exclude", "rclone", Shape::list, "", [](const Hostile&) { return fixed("*.tmp"); }},
    {"vpn", "ssh", Shape::string, "", [](const Hostile&) { return fixed("work"); }},
    {"healthcheck", "ssh", Shape::string, "",
     [](const Hostile&) { return fixed("http://127.0.0.1:9/ping"); }},
    {"bwlimit", "ssh", Shape::string, "", [](const Hostile&) { return fixed("2M"); }},
    {"crypt_password", "rclone", Shape::string, "", nullptr},
    {"crypt_password", "rclone", Shape::string, "env:", nullptr},
    {"crypt_password", "rclone", Shape::string, "keyring:", nullptr},
    {"crypt_salt", "rclone", Shape::string, "", nullptr},
    {"name", "ssh", Shape::schedule, "", [](const Hostile&) { return fixed("nightly"); }},
    {"target", "ssh", Shape::schedule, "", [](const Hostile&) { return fixed("tssh"); }},
    {"frequency", "ssh", Shape::schedule, "", [](const Hostile&) { return fixed("daily"); }},
};

std::string field_case_name(const ::testing::TestParamInfo<FieldCase>& info) {
  std::string prefix = info.param.prefix;
  std::erase(prefix, ':');
  return fmt::format("{}{}_{}{}", info.param.shape == Shape::schedule ? "schedule_" : "",
                     info.param.field, info.param.backend, prefix.empty() ? "" : "_" + prefix);
}

INSTANTIATE_TEST_SUITE_P(Fields, HostileConfig, ::testing::ValuesIn(field_cases), field_case_name);

// rsync reads "host:path" as a remote and rclone reads "remote:path" so: a relative source of
// that form that is a folder here is backed up from here, on every backend, without a login
// anywhere.
TEST_F(Hostile, RelativeSourceNamedLikeARemoteIsBackedUpFromHere) {
  const std::string source = "127.0.0.1:docs";
  test::write_file(m_env.dir() / source / "f.txt", "f");
  for (const std::string backend : {"ssh", "local", "rclone"}) {
    SCOPED_TRACE(backend);
    Keys target = base_target(backend);
    set_key(target, "sources", "[" + toml_string(source) + "]");
    m_env.write_config(config_text(target, {}));
    const Traced run = traced({"run"});
    expect_sound(run, backend + ": run");
    EXPECT_EQ(run.exit.code, 0) << run.exit.err;
    if (backend != "ssh") {
      expect_no_ssh(run, backend + ": run");
    }
    const fs::path root = backend == "local"    ? drive() / "tlocal"
                          : backend == "rclone" ? backups("rclone") / "trclone"
                                                : backups("ssh") / "tssh";
    bool copied = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      copied = copied || test::read_file(entry.path() / source / "f.txt") == "f";
    }
    EXPECT_TRUE(copied) << "no snapshot in " << root << " holds " << source << "/f.txt";
  }
}

// The fields that hold a number or a switch take nothing else: strings that a shell would run,
// negative, fractional and out-of-range numbers, other types. Each is read by the commands
// that load the file.
TEST_F(Hostile, NumberAndSwitchFieldsTakeOnlyTheirType) {
  const std::string raw_values[] = {
      toml_string("22;touch " + pwned(m_token)),
      toml_string("$(touch " + pwned(m_token) + ")"),
      "-1",
      "70000",
      "99999999999999999999",
      "2.5",
      "1e3",
      "true",
      "[22]",
      "{ a = 1 }",
  };
  const std::string base = config_text(base_target("ssh"), {});
  const std::vector<std::function<std::string(const std::string&)>> placements = {
      [&](const std::string& v) { return "notify = " + v + "\n" + base; },
      [&](const std::string& v) { return base + "port = " + v + "\n"; },
      [&](const std::string& v) { return base + "strict_host_key = " + v + "\n"; },
      [&](const std::string& v) { return base + "\n[target.retention]\nkeep_last = " + v + "\n"; },
      [&](const std::string& v) {
        return base + "\n[[schedule]]\nname = \"n\"\ntarget = \"tssh\"\nfrequency = " +
               "\"daily\"\nminute = " + v + "\n";
      },
  };
  for (std::size_t p = 0; p < placements.size(); ++p) {
    for (const auto& value : raw_values) {
      m_env.write_config(placements[p](value));
      for (const Args& args : {Args{"verify"}, Args{"prune", "--dry-run"}}) {
        expect_sound(traced(args), fmt::format("placement {}: {}: {}", p, value, args[0]));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Option values

// A command line with the hostile value in one place. `base` is the ordinary value there.
struct OptionCase {
  const char* name;
  std::function<std::string(const Hostile&)> base;
  std::function<Args(const Hostile&, const std::string& value)> args;
  bool with_config = true; // "-c {config}" in front
  const char* input = "";  // fed on stdin
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class HostileOption : public Hostile, public ::testing::WithParamInterface<OptionCase> {
public:
  fs::path restore_to() const { return m_env.dir() / "restored"; }
  fs::path config_file() const { return m_env.config(); }

  // The ordinary ad-hoc run to this sshd, with `replace` given instead of the option of its
  // name ("--dest=" and the like), or added when it is not one of them.
  Args adhoc(const std::string& replace) const {
    const test::Sshd& sshd = test::shared_sshd();
    Args args = {"run",
                 "--host=" + sshd.address(),
                 "--user=" + sshd.user(),
                 fmt::format("--port={}", sshd.port()),
                 "--key=" + sshd.plain_key().string(),
                 "--dest=" + backups("adhoc").string(),
                 "--source=" + documents().string()};
    const std::string option = replace.substr(0, replace.find('=') + 1);
    const auto found =
        std::ranges::find_if(args, [&](const std::string& a) { return a.starts_with(option); });
    if (found != args.end()) {
      *found = replace;
    } else {
      args.push_back(replace);
    }
    return args;
  }

protected:
  void SetUp() override {
    Hostile::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    m_env.write_config(config_text(base_target("ssh"), {}));
    const auto made = m_env.skarvel({"run"});
    ASSERT_EQ(made.code, 0) << made.err;
    const auto listed = m_env.skarvel({"list", "--target=tssh"});
    for (const auto& line : test::lines_of(listed.out)) {
      const auto at = line.find("20");
      if (at != std::string::npos && m_snapshot.empty()) {
        m_snapshot = line.substr(at, 19);
      }
    }
    ASSERT_FALSE(m_snapshot.empty()) << listed.out;
  }

public:
  std::string m_snapshot;
};

TEST_P(HostileOption, EndsInAClearErrorOrPlainData) {
  const OptionCase& c = GetParam();
  const std::string base = c.base ? c.base(*this) : std::string();
  for (const Value& value : hostile_values) {
    const Args args = c.args(*this, value.make(base, m_token));
    const Traced run = traced(args, c.input, c.with_config);
    expect_sound(run, fmt::format("{}: {}", c.name, value.label));
  }
}

std::string none(const Hostile&) { return {}; }
std::string the_target(const Hostile&) { return "tssh"; }

const OptionCase option_cases[] = {
    {"config_list", [](const Hostile& h) { return (h.backups("") / "cfg").string(); },
     [](const Hostile&, const std::string& v) {
       return Args{"--config=" + v, "list"};
     },
     false},
    {"config_init", [](const Hostile& h) { return (h.backups("") / "init").string(); },
     [](const Hostile&, const std::string& v) {
       return Args{"--config=" + v, "init"};
     },
     false},
    {"verify_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"verify", "--target=" + v};
     }},
    {"list_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"list", "--target=" + v};
     }},
    {"check_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"check", "--target=" + v};
     }},
    {"check_snapshot",
     [](const Hostile& h) { return static_cast<const HostileOption&>(h).m_snapshot; },
     [](const Hostile&, const std::string& v) {
       return Args{"check", "--target=tssh", "--snapshot=" + v};
     }},
    {"prune_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"prune", "--dry-run", "--target=" + v};
     }},
    {"run_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"run", "--dry-run", "--target=" + v};
     }},
    {"log_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"log", "--target=" + v};
     }},
    {"log_count", [](const Hostile&) { return std::string("3"); },
     [](const Hostile&, const std::string& v) {
       return Args{"log", "-n", v};
     }},
    {"restore_target", the_target,
     [](const Hostile& h, const std::string& v) {
       return Args{"restore", "--target=" + v,
                   "--to=" + static_cast<const HostileOption&>(h).restore_to().string()};
     }},
    {"restore_snapshot",
     [](const Hostile& h) { return static_cast<const HostileOption&>(h).m_snapshot; },
     [](const Hostile& h, const std::string& v) {
       return Args{"restore", "--target=tssh", "--snapshot=" + v,
                   "--to=" + static_cast<const HostileOption&>(h).restore_to().string()};
     }},
    {"restore_path", [](const Hostile&) { return std::string("Documents"); },
     [](const Hostile& h, const std::string& v) {
       return Args{"restore", "--target=tssh", "--path=" + v, "--force",
                   "--to=" + static_cast<const HostileOption&>(h).restore_to().string()};
     }},
    {"restore_to",
     [](const Hostile& h) { return static_cast<const HostileOption&>(h).restore_to().string(); },
     [](const Hostile&, const std::string& v) {
       return Args{"restore", "--target=tssh", "--force", "--to=" + v};
     }},
    {"secrets_check_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"secrets", "check", "--target=" + v};
     }},
    {"secrets_set_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"secrets", "set", "--target=" + v, "--field=password", "--stdin"};
     },
     true, "pw\n"},
    {"secrets_set_field", [](const Hostile&) { return std::string("password"); },
     [](const Hostile&, const std::string& v) {
       return Args{"secrets", "set", "--target=tssh", "--field=" + v, "--stdin"};
     },
     true, "pw\n"},
    {"secrets_migrate_target", the_target,
     [](const Hostile&, const std::string& v) {
       return Args{"secrets", "migrate", "--dry-run", "--target=" + v};
     }},
    {"recommend_name", [](const Hostile&) { return std::string("laptop"); },
     [](const Hostile&, const std::string& v) {
       return Args{"recommend", "--name=" + v};
     }},
    {"adhoc_host", [](const Hostile&) { return test::shared_sshd().address(); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--host=" + v);
     }},
    {"adhoc_user", [](const Hostile&) { return test::shared_sshd().user(); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--user=" + v);
     }},
    {"adhoc_port", [](const Hostile&) { return std::to_string(test::shared_sshd().port()); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--port=" + v);
     }},
    {"adhoc_key", [](const Hostile&) { return test::shared_sshd().plain_key().string(); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--key=" + v);
     }},
    {"adhoc_dest", [](const Hostile& h) { return h.backups("adhoc").string(); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--dest=" + v);
     }},
    {"adhoc_source", [](const Hostile& h) { return h.documents().string(); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--source=" + v);
     }},
    {"adhoc_name", [](const Hostile&) { return std::string("adhoc"); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--name=" + v);
     }},
    {"adhoc_exclude", [](const Hostile&) { return std::string("*.tmp"); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--exclude=" + v);
     }},
    {"adhoc_bwlimit", [](const Hostile&) { return std::string("2M"); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--bwlimit=" + v);
     }},
    {"adhoc_backend", [](const Hostile&) { return std::string("ssh"); },
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--backend=" + v);
     }},
    {"adhoc_password", none,
     [](const Hostile& h, const std::string& v) {
       return static_cast<const HostileOption&>(h).adhoc("--password=" + v);
     }},
    {"adhoc_crypt_password", none,
     [](const Hostile& h, const std::string& v) {
       return Args{"run",
                   "--backend=rclone",
                   "--host=",
                   "--dest=" + h.backups("crypt").string(),
                   "--source=" + h.documents().string(),
                   "--crypt-password=" + v};
     }},
    {"adhoc_crypt_salt", none,
     [](const Hostile& h, const std::string& v) {
       return Args{"run",
                   "--backend=rclone",
                   "--host=",
                   "--dest=" + h.backups("crypt").string(),
                   "--source=" + h.documents().string(),
                   "--crypt-password=pw",
                   "--crypt-salt=" + v};
     }},
};

std::string option_case_name(const ::testing::TestParamInfo<OptionCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Options, HostileOption, ::testing::ValuesIn(option_cases),
                         option_case_name);

} // namespace
} // namespace skarvel
