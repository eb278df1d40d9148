// What the documentation promises holds: a claim of how little space a snapshot takes names the
// backends that share unchanged files (SSH and local disks), an example that backs up to a disk
// puts it on the local backend, and the environment file of the README reads the same under sh
// (the cron line sources it) and under systemd's parser (the service's EnvironmentFile=).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "tests/support/console.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using test::lines_of;

std::string source_file(const std::string& name) {
  const std::string text = test::read_file(test::source_dir() / name);
  EXPECT_FALSE(text.empty()) << "could not read " << name;
  return text;
}

// The Debian package's long description: the pieces of CPACK_PACKAGE_DESCRIPTION's CONCAT.
std::string package_description() {
  const std::string cmake = source_file("CMakeLists.txt");
  const auto start = cmake.find("string(CONCAT CPACK_PACKAGE_DESCRIPTION");
  const auto end = cmake.find(')', cmake.find("\")", start));
  EXPECT_NE(start, std::string::npos);
  std::string text;
  const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  const std::string block = cmake.substr(start, end - start);
  for (auto it = std::sregex_iterator(block.begin(), block.end(), piece);
       it != std::sregex_iterator(); ++it) {
    text += std::regex_replace((*it)[1].str(), std::regex(R"(\\n)"), "\n");
  }
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The sentences of a text, lines joined, lower case: split after ". " and at blank lines.
Lines sentences(const std::string& text) {
  std::string flat;
  for (const auto& line : lines_of(text)) {
    flat += line.empty() ? ". " : line + " ";
  }
  Lines out;
  std::size_t from = 0;
  for (std::size_t at = flat.find(". "); at != std::string::npos; at = flat.find(". ", from)) {
    out.push_back(lower(flat.substr(from, at - from)));
    from = at + 2;
  }
  out.push_back(lower(flat.substr(from)));
  return out;
}

bool has(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

struct Document {
  std::string name;
  std::string text;
};

std::vector<Document> documents() {
  return {{"skarvel(1)", source_file("docs/skarvel.1.scd")},
          {"skarvel.toml(5)", source_file("docs/skarvel.toml.5.scd")},
          {"README.md", source_file("README.md")},
          {"the package description", package_description()}};
}

// Only SSH and local targets link unchanged files to the previous snapshot: a sentence that says
// how little new space a snapshot takes names them, and a document that says so also says that
// rclone and FTP snapshots are full copies.
TEST(DocsHold, SpaceClaimsNameTheBackendsTheyHoldFor) {
  for (const auto& doc : documents()) {
    SCOPED_TRACE(doc.name);
    bool claims = false;
    bool full_copies = false;
    for (const auto& sentence : sentences(doc.text)) {
      if (has(sentence, "new space")) {
        claims = true;
        EXPECT_TRUE(has(sentence, "ssh") && has(sentence, "local"))
            << doc.name << " claims what holds for SSH and local targets only: " << sentence;
      }
      full_copies = full_copies ||
                    (has(sentence, "full cop") && has(sentence, "rclone") && has(sentence, "ftp"));
    }
    if (claims) {
      EXPECT_TRUE(full_copies) << doc.name
                               << " does not say that rclone and FTP snapshots are "
                                  "full copies";
    }
  }
}

// A disk (a `dest` under /media or /mnt) is written with rsync, by the local backend; rclone
// only where the disk is to be encrypted.
bool a_disk(std::string_view dest) {
  return dest.starts_with("/media/") || dest.starts_with("/mnt/");
}

void expect_disks_local(const std::string& where, const std::string& toml) {
  const auto config = Config::parse(toml);
  ASSERT_TRUE(config) << where << ": " << config.error().message() << "\n" << toml;
  for (const auto& target : config->targets) {
    if (a_disk(target.dest) && target.crypt_password.empty()) {
      EXPECT_EQ(target.backend, Backend::local)
          << where << ": target '" << target.name << "' backs up to the disk " << target.dest;
    }
  }
}

TEST(DocsHold, DiskExamplesUseTheLocalBackend) {
  const std::string page = source_file("docs/skarvel.toml.5.scd");
  const auto example = page.find("# EXAMPLE");
  ASSERT_NE(example, std::string::npos);
  const auto open = page.find("```\n", example);
  const auto close = page.find("```", open + 4);
  expect_disks_local("the example of skarvel.toml(5)", page.substr(open + 4, close - open - 4));

  // The README's configuration blocks: indented code that starts with a [[target]] table.
  std::string block;
  const auto flush = [&] {
    if (block.starts_with("[[target]]")) {
      expect_disks_local("a configuration block of the README", block);
    }
    block.clear();
  };
  for (const auto& line : lines_of(source_file("README.md"))) {
    if (line.starts_with("    ")) {
      block += line.substr(4) + "\n";
    } else if (!line.empty()) {
      flush();
    }
  }
  flush();

  // Command lines of the manual that back up to a disk.
  const std::regex to_disk(R"(--dest /(media|mnt)/)");
  for (const auto& doc : documents()) {
    for (const auto& line : lines_of(doc.text)) {
      if (line.starts_with("skarvel run ") && std::regex_search(line, to_disk)) {
        EXPECT_TRUE(has(line, "--backend local")) << doc.name << ": " << line;
      }
    }
  }
}

// A value as the README says to write it: in double quotes, with a backslash before each of
// the four characters that are special there.
std::string env_quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// The values of `names` after sh sourced `file` (as the cron line does, with `set -a`).
Lines read_by_sh(const fs::path& file, const Lines& names) {
  std::string script = "set -a; . \"$1\"; printf '%s\\n'";
  for (const auto& name : names) {
    script += fmt::format(" \"${}\"", name);
  }
  const auto exit = process::run(process::captured("sh", {"-c", script, "sh", file.string()}));
  EXPECT_TRUE(exit && exit->code == 0) << (exit ? exit->err : exit.error().message());
  return exit ? lines_of(exit->out) : Lines{};
}

constexpr const char* environment_generator =
    "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

TEST(DocsHold, EnvironmentFileReadsTheSameUnderShAndSystemd) {
  const std::string readme = source_file("README.md");
  EXPECT_TRUE(has(readme, "one `NAME=\"value\"` a line: the value in double quotes,\nwith a "
                          "backslash before each `\"`, `\\`, `$` and `` ` `` in it"))
      << "the README's rule for the environment file changed; this test writes values by it";
  struct Case {
    std::string name;
    std::string value;
  };
  // The README's own sample lines first, then more values written by its rule.
  const std::vector<Case> samples{
      {"SKARVEL_NAS_PASSWORD", "correct horse battery staple"},
      {"SKARVEL_CLOUD_PASSPHRASE", R"(it's "quoted" and ends in a \)"},
  };
  Lines shown;
  const std::regex sample(R"(^    (SKARVEL_[A-Z_]+=".*")$)");
  for (const auto& line : lines_of(readme)) {
    if (std::smatch m; std::regex_match(line, m, sample)) {
      shown.push_back(m[1]);
    }
  }
  Lines written;
  for (const auto& c : samples) {
    written.push_back(c.name + "=" + env_quoted(c.value));
  }
  EXPECT_EQ(shown, written) << "the README's sample lines are not the values this test expects";

  std::vector<Case> cases = samples;
  cases.insert(cases.end(), {
                                {"SKARVEL_PADDED", "  leading and trailing  "},
                                {"SKARVEL_DOUBLE", R"(say "hi")"},
                                {"SKARVEL_SINGLE", "it's"},
                                {"SKARVEL_BACKSLASH", R"(a\b\\c\)"},
                                {"SKARVEL_BACKTICK", "`id` and $(id)"},
                                {"SKARVEL_DOLLAR", "$HOME ${HOME} $"},
                                {"SKARVEL_HASH", "#not a comment; nor=this"},
                                {"SKARVEL_UNICODE", "pässwörd ✓"},
                            });
  Lines lines;
  Lines names;
  Lines values;
  for (const auto& c : cases) {
    lines.push_back(c.name + "=" + env_quoted(c.value));
    names.push_back(c.name);
    values.push_back(c.value);
  }
  test::TempDir dir;
  std::string file;
  for (const auto& line : lines) {
    file += line + "\n";
  }
  test::write_file(dir / "env", file);

  const Lines by_sh = read_by_sh(dir / "env", names);
  ASSERT_EQ(by_sh.size(), names.size()) << file;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(by_sh[i], values[i]) << "sh read " << lines[i];
  }

  // systemd's parser of such files, run without a manager: the environment.d generator reads
  // them as EnvironmentFile= does, but then also expands "$NAME", which EnvironmentFile= does
  // not; its output is in sh's quoting.
  SKARVEL_REQUIRE_SERVICE(fs::exists(environment_generator), environment_generator);
  test::write_file(dir / "config" / "environment.d" / "60-skarvel.conf", file);
  const auto generated = process::run(process::captured(
      "env", {"-i", "XDG_CONFIG_HOME=" + (dir / "config").string(), environment_generator}));
  ASSERT_TRUE(generated && generated->code == 0)
      << (generated ? generated->err : generated.error().message());
  Lines assignments;
  for (const auto& line : lines_of(generated->out)) {
    if (line.starts_with("SKARVEL_")) {
      assignments.push_back(line);
    }
  }
  std::string decoded;
  for (const auto& line : assignments) {
    decoded += line + "\n";
  }
  test::write_file(dir / "generated", decoded);
  const Lines by_systemd = read_by_sh(dir / "generated", names);
  ASSERT_EQ(by_systemd.size(), names.size()) << generated->out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!has(values[i], "$")) {
      EXPECT_EQ(by_systemd[i], values[i]) << "systemd read " << lines[i];
    }
  }
}

} // namespace
} // namespace skarvel
