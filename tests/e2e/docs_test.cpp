// The manual pages and the shell completions follow the program: every command and option that
// a help page shows, and every key and value of the configuration file, is documented in
// docs/skarvel.1.scd or docs/skarvel.toml.5.scd and offered by the completions, so neither can
// fall behind the command line. The completions are run for real (zsh's with the completion
// system's builtins standing in).
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/config.hpp"
#include "engine/config_fields.hpp"
#include "engine/secrets.hpp"
#include "tests/support/support.hpp"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Blank lines inside the text are kept, but the newline at the end adds no extra entry: "a\n\nb\n"
// gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Splits at runs of whitespace, so an empty path gives no words and read_help("") runs plain
// `skarvel --help`.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

std::set<std::string> set_of(const std::vector<std::string>& items) {
  return {items.begin(), items.end()};
}

// Used in failure messages: the items in sorted order, as in "{--help -h}", or "{}" for none.
std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += (out.empty() ? "" : " ") + item;
  }
  return "{" + out + "}";
}

// One level of the command line as its help page shows it.
struct Level {
  std::string path;                  // the words after "skarvel": "", "run", "secrets set"
  std::vector<std::string> options;  // every name of every option: "-t", "--target", ...
  std::vector<std::string> commands; // the subcommands it lists
};

// Reads `skarvel PATH --help`: the option lines of every option group, and the names under
// "Subcommands:". Entries stand two spaces in; deeper lines continue a description.
Level read_help(const std::string& path) {
  std::vector<std::string> args = words_of(path);
  args.emplace_back("--help");
  const process::Exit exit = test::run_skarvel({args, {}, {}, ""});
  // A non-fatal check, because the ASSERT macros can only be used in functions that return void.
  // After a failure the rest still runs on whatever was printed.
  EXPECT_EQ(exit.code, 0) << "skarvel " << path << " --help: " << exit.err;
  Level level{path, {}, {}};
  // Starts as `other`, so whatever stands above the first heading is not read as an entry.
  enum class Part { options, commands, other } part = Part::other;
  for (const std::string& line : lines_of(exit.out)) {
    // A heading begins in the first column and ends in a colon. Any heading besides the two named
    // here is taken for an option group, so a group with a new title is read without a change.
    if (!line.empty() && line[0] != ' ' && line.back() == ':') {
      part = line == "Subcommands:"   ? Part::commands
             : line == "Positionals:" ? Part::other
                                      : Part::options;
      continue;
    }
    // The size test comes first because line[2] is read last. A space in that third column means a
    // deeper line, which is skipped.
    if (line.size() < 3 || !line.starts_with("  ") || line[2] == ' ') {
      continue;
    }
    // Takes the text from the third column up to the next space: "  -t,--target TEXT" gives
    // "-t,--target". If no space follows, find() returns npos, and substr() cuts the huge count
    // down to the end of the line.
    const std::string entry = line.substr(2, line.find(' ', 2) - 2);
    if (part == Part::commands) {
      level.commands.push_back(entry);
    } else if (part == Part::options && entry.starts_with('-')) {
      // The names of one option are joined by commas, so "-t,--target" adds "-t" and then
      // "--target".
      std::istringstream names(entry);
      for (std::string name; std::getline(names, name, ',');) {
        level.options.push_back(name);
      }
    }
  }
  return level;
}

// Every level, the program's own first, found by walking the help pages.
const std::vector<Level>& levels() {
  // Each level costs one run of the binary, so the walk is done once, on the first call, and its
  // result is shared by the tests of this process.
  static const std::vector<Level> all = [] {
    std::vector<Level> found;
    // Held in a std::function so that the lambda can call itself by name. A level is stored before
    // its subcommands, which puts the program's own page at the front, where own_options() looks
    // for it.
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
      found.push_back(read_help(path));
      // Copied because the recursive calls append to `found`, which can move its elements and
      // makes back() another level.
      const std::vector<std::string> commands = found.back().commands;
      for (const std::string& command : commands) {
        // Builds the path word by word, "secrets" and then "secrets set". The recursion ends at a
        // page that lists no subcommands.
        walk(path.empty() ? command : path + " " + command);
      }
    };
    walk("");
    return found;
  }();
  return all;
}

// The options a level's section documents: its own, not those of the program that every
// level repeats (-h, -c), which the page documents once.
std::vector<std::string> own_options(const Level& level) {
  // The program's own level has to return early: the filter below would remove all of its options.
  if (level.path.empty()) {
    return level.options;
  }
  const std::set<std::string> global = set_of(levels().front().options);
  std::vector<std::string> own;
  std::ranges::copy_if(level.options, std::back_inserter(own),
                       [&](const std::string& option) { return !global.contains(option); });
  return own;
}

// ---------------------------------------------------------------------------------------------
// The manual pages

fs::path page_path(const std::string& name) { return test::source_dir() / "docs" / name; }

// The text under each "# " and "## " heading of a scdoc page, by heading ("# TARGETS",
// "## secrets set"). A "# " section runs to the next "# ", over its "## " subsections.
std::map<std::string, std::string> sections_of(const std::string& name) {
  const std::string page = test::read_file(page_path(name));
  // The check records a failure but does not stop; an empty page then simply gives an empty map,
  // so callers still have to handle a heading that is not there.
  EXPECT_FALSE(page.empty()) << "could not read " << page_path(name);
  std::map<std::string, std::string> sections;
  std::string section;
  std::string subsection;
  bool literal = false; // inside a ``` block, where "# " starts a comment
  for (const std::string& line : lines_of(page)) {
    // There is no `continue` here: the fence line goes on into the section's text, where the test
    // of the example configuration looks for it.
    if (line.starts_with("```")) {
      literal = !literal;
    }
    if (!literal && line.starts_with("# ")) {
      section = line;
      // Without this, the text of the new section would also be added to the last subsection of
      // the one before.
      subsection.clear();
      // Creates the entry even if no text follows, so that a heading with an empty body is still
      // found.
      sections[section];
      continue;
    }
    if (!literal && line.starts_with("## ")) {
      subsection = line;
      sections[subsection];
      continue;
    }
    // Text above the first heading belongs to no section and is dropped. A line below a "## "
    // heading is added twice, to the subsection and to the section around it.
    if (!section.empty()) {
      sections[section] += line + "\n";
    }
    if (!subsection.empty()) {
      sections[subsection] += line + "\n";
    }
  }
  return sections;
}

// A term the page documents: written in bold, as scdoc option and key entries are.
bool documents(const std::string& text, std::string_view term) {
  // The asterisks on both sides make the match cover the whole term: "*keep*" is not found in
  // "*keep_last*".
  return text.find("*" + std::string(term) + "*") != std::string::npos;
}

TEST(ManualPage, DocumentsEveryCommandAndOptionOfTheHelp) {
  const auto sections = sections_of("skarvel.1.scd");
  for (const Level& level : levels()) {
    const std::string heading = level.path.empty() ? "# GLOBAL OPTIONS" : "## " + level.path;
    const auto section = sections.find(heading);
    // Reports the missing section and goes on, so a single run lists the gaps of all levels.
    if (section == sections.end()) {
      ADD_FAILURE() << "skarvel(1), docs/skarvel.1.scd, has no section \"" << heading
                    << "\" for `skarvel " << level.path << "`";
      continue;
    }
    for (const std::string& option : own_options(level)) {
      EXPECT_TRUE(documents(section->second, option))
          << "skarvel(1), docs/skarvel.1.scd, does not document `skarvel"
          << (level.path.empty() ? "" : " " + level.path) << " " << option << "`: add *" << option
          << "* to its section \"" << heading << "\"";
    }
  }
}

// The keys that the example configuration of `skarvel init` sets, commented out or not, and the
// tables it starts ("target" of "[[target]]").
std::set<std::string> init_template_keys() {
  const std::string text =
      test::read_file(test::source_dir() / "tests" / "fixtures" / "init" / "skarvel.toml");
  EXPECT_FALSE(text.empty());
  std::set<std::string> keys;
  // Both patterns allow a leading "#", so `name = ` and `# name = ` count alike. The key must come
  // first and have a single space on each side of the equals sign, which passes over ordinary
  // prose comments.
  const std::regex assignment(R"(^#?\s*([a-z_]+) = )");
  const std::regex table(R"(^#?\s*\[\[([a-z_]+)\]\])");
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_search(line, m, assignment) || std::regex_search(line, m, table)) {
      // Whichever pattern matched last has filled `m`, and each of them has its name in group 1.
      keys.insert(m[1]);
    }
  }
  return keys;
}

// The array length is deduced, so tables of different sizes all fit, and a field added to one of
// them is picked up without touching this test.
template <typename R, std::size_t N>
std::vector<std::string> keys_of(const std::array<config_fields::Field<R>, N>& fields) {
  std::vector<std::string> keys;
  for (const auto& field : fields) {
    keys.emplace_back(field.key);
  }
  return keys;
}

template <typename Spellings> std::vector<std::string> spellings_of(const Spellings& all) {
  std::vector<std::string> texts;
  for (const auto& spelling : all) {
    texts.emplace_back(spelling.text);
  }
  return texts;
}

// Each table of the file, the section of skarvel.toml(5) that describes it, and its keys.
struct Table {
  std::string what;
  std::string heading;
  std::vector<std::string> keys;
};

std::vector<Table> tables() {
  // The keys are read from the field tables in config_fields rather than listed again here, so a
  // new field makes the manual page tests ask for its documentation.
  std::vector<Table> all = {
      {"[[target]]", "# TARGETS", keys_of(config_fields::target_fields)},
      {"[target.retention]", "# RETENTION", keys_of(config_fields::retention_fields)},
      {"[[schedule]]", "# SCHEDULES", keys_of(config_fields::schedule_fields)},
  };
  // What the example of `skarvel init` sets beyond the tables is a top-level key.
  std::set<std::string> known;
  // Gathers the keys of the three tables so that the template's keys can be sorted by exclusion:
  // one found in none of them belongs to the top level.
  for (const Table& table : all) {
    known.insert(table.keys.begin(), table.keys.end());
  }
  // "target" and "schedule" are put in by hand. "target" is also a key of a schedule, so the loop
  // below would take it for known and leave it out of the top level.
  Table top{"the top level", "# TOP-LEVEL KEYS", {"target", "schedule"}};
  for (const std::string& key : init_template_keys()) {
    // The search in `top.keys` keeps a name that was put in by hand from being listed a second
    // time.
    if (!known.contains(key) && std::ranges::find(top.keys, key) == top.keys.end()) {
      top.keys.push_back(key);
    }
  }
  all.insert(all.begin(), top);
  return all;
}

TEST(ManualPage, DocumentsEveryConfigurationKeyAndValue) {
  const auto sections = sections_of("skarvel.toml.5.scd");
  for (const Table& table : tables()) {
    const auto section = sections.find(table.heading);
    ASSERT_NE(section, sections.end())
        << "skarvel.toml(5), docs/skarvel.toml.5.scd, has no section \"" << table.heading << "\"";
    for (const std::string& key : table.keys) {
      EXPECT_TRUE(documents(section->second, key))
          << "skarvel.toml(5), docs/skarvel.toml.5.scd, does not document the key `" << key
          << "` of " << table.what << ": add *" << key << "* to its section \"" << table.heading
          << "\"";
    }
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> values = {
      {"# TARGETS", spellings_of(config_fields::spellings(Backend{}))},
      {"# TARGETS", spellings_of(config_fields::spellings(Snapshots{}))},
      {"# SCHEDULES", spellings_of(config_fields::spellings(Frequency{}))},
  };
  for (const auto& [heading, spellings] : values) {
    const std::string& text = sections.at(heading);
    for (const std::string& spelling : spellings) {
      EXPECT_NE(text.find("_" + spelling + "_"), std::string::npos)
          << "skarvel.toml(5), docs/skarvel.toml.5.scd, does not describe the value \"" << spelling
          << "\": add _" << spelling << "_ to its section \"" << heading << "\"";
    }
  }
}

TEST(ManualPage, ExampleConfigurationLoadsAndSetsEveryKey) {
  const std::string text = sections_of("skarvel.toml.5.scd").at("# EXAMPLE");
  // The first fence opens the example and the last one closes it. With a single fence both
  // searches give the same position, and the assertion below stops the test.
  const auto open = text.find("```\n");
  const auto close = text.rfind("```");
  ASSERT_TRUE(open != std::string::npos && close > open) << text;
  // The 4 is the length of the opening fence with its newline. With open at 10 and close at 50
  // this takes 36 characters from position 14, ending just before the closing fence.
  const std::string example = text.substr(open + 4, close - open - 4);

  const auto config = Config::parse(example);
  // Fatal because `config` is dereferenced next. The streamed message is evaluated only when the
  // check fails, so error() is not called on a result that holds a value.
  ASSERT_TRUE(config) << config.error().message();
  const auto valid = config->validate();
  EXPECT_TRUE(valid) << valid.error().message();

  // Unlike the pattern for the template, this one allows neither "#" nor indentation: a key that
  // is commented out does not count as set.
  const std::regex assignment(R"(^([a-z_]+) = )");
  std::set<std::string> set;
  for (const std::string& line : lines_of(example)) {
    if (std::smatch m; std::regex_search(line, m, assignment)) {
      set.insert(m[1]);
    }
  }
  for (const Table& table : tables()) {
    for (const std::string& key : table.keys) {
      // These names stand for tables, which open with a bracketed header such as [[target]]
      // instead of an assignment, so the pattern above does not see them.
      if (key != "target" && key != "schedule" && key != "retention") {
        EXPECT_TRUE(set.contains(key)) << "the example of skarvel.toml(5) does not set the key `"
                                       << key << "` of " << table.what;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The completions

fs::path completion(const std::string& name) { return test::source_dir() / "completions" / name; }

// `command -v` succeeds if the shell can find the tool. The name is pasted into the script
// unquoted, so it has to be a plain word. A shell that cannot be started counts as not having the
// tool.
bool have(const std::string& tool) {
  const auto found = process::run(process::captured("sh", {"-c", "command -v " + tool}));
  return found && found->success();
}

process::Exit run_in(const fs::path& cwd, std::vector<std::string> argv,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
  // The command becomes `env -C CWD ARGV...`: env changes the directory and then starts the
  // program, so the directory of the test process itself stays as it is.
  argv.insert(argv.begin(), {"-C", cwd.string()});
  auto exit = process::run(process::captured("env", argv, std::move(env)));
  // If the process could not be started, the failure is recorded and an empty result returned, so
  // callers can go on without a check of their own.
  if (!exit) {
    ADD_FAILURE() << exit.error().message();
    return {};
  }
  return *exit;
}

// The lines a shell that runs a completion function prints, one candidate each.
std::set<std::string> shell_offers(const std::vector<std::string>& argv, const fs::path& cwd,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  const process::Exit exit = run_in(cwd, argv, env);
  EXPECT_EQ(exit.err, "");
  std::set<std::string> offered;
  for (const std::string& line : lines_of(exit.out)) {
    if (!line.empty()) {
      offered.insert(line);
    }
  }
  return offered;
}

// What bash's completion function offers for `words`, the last of them being completed.
std::set<std::string>
bash_offers(const std::vector<std::string>& words, const fs::path& cwd,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv = {
      "bash", "-c",
      R"(source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _skarvel
         printf '%s\n' "${COMPREPLY[@]}")",
      completion("skarvel.bash").string()};
  argv.insert(argv.end(), words.begin(), words.end());
  return shell_offers(argv, cwd, env);
}

// What fish offers for the command line `line` (the candidates without their descriptions).
std::set<std::string>
fish_offers(const std::string& line, const fs::path& cwd,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // The command line travels as a separate argument and is read as $argv[1], so the script does
  // not have to quote it. `complete -C` prints the candidates for that line.
  const process::Exit exit =
      run_in(cwd,
             {"fish", "--no-config", "-c",
              "source " + completion("skarvel.fish").string() + "; complete -C $argv[1]", line},
             env);
  EXPECT_EQ(exit.err, "");
  std::set<std::string> offered;
  for (const std::string& entry : lines_of(exit.out)) {
    // A description follows its candidate after a tab. Without a tab, find() gives npos and the
    // whole line is kept.
    offered.insert(entry.substr(0, entry.find('\t')));
  }
  return offered;
}

// For the level "secrets set" and the last word "-" this gives the binary, "secrets", "set" and
// "-". A last word of "" asks for what could come next.
std::vector<std::string> command_line(const Level& level, const std::string& last) {
  std::vector<std::string> words = {test::skarvel_binary()};
  for (const std::string& word : words_of(level.path)) {
    words.push_back(word);
  }
  words.push_back(last);
  return words;
}

// An empty last word leaves a space at the end, as in "skarvel run ", which tells fish that a new
// word begins. Nothing is quoted, so a word with a space in it would be read as two.
std::string as_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    line += (line.empty() ? "" : " ") + word;
  }
  return line;
}

// Each shell's completion offers, at every level, every option and every subcommand the help
// page lists.
TEST(Completion, BashAndFishOfferEveryCommandAndOptionOfTheHelp) {
  SKARVEL_REQUIRE_SERVICE(have("fish"), "fish is not installed (scripts/install-deps.sh)");
  // Completing in an empty folder keeps a skarvel.toml in the folder the tests were started from
  // out of the results.
  TempDir dir;
  using Offers = std::function<std::set<std::string>(const std::vector<std::string>&)>;
  // Gives both shells the same signature: bash takes the separate words, while fish takes them
  // joined into one line.
  const std::vector<std::pair<std::string, Offers>> shells = {
      {"bash", [&](const auto& words) { return bash_offers(words, dir.path()); }},
      {"fish", [&](const auto& words) { return fish_offers(as_line(words), dir.path()); }},
  };
  for (const auto& [shell, offers] : shells) {
    for (const Level& level : levels()) {
      const std::string shown = "skarvel" + (level.path.empty() ? "" : " " + level.path);
      // A lone "-" asks for the options. Each one on the help page has to be among the offers, and
      // further offers are accepted.
      const std::set<std::string> options = offers(command_line(level, "-"));
      for (const std::string& option : level.options) {
        EXPECT_TRUE(options.contains(option))
            << "the " << shell << " completion of `" << shown << " -` does not offer " << option
            << "; it offers " << joined(options);
      }
      // The commands have to match exactly, so one that the program no longer has fails the test
      // as well. A level without subcommands is not asked.
      if (!level.commands.empty()) {
        EXPECT_EQ(offers(command_line(level, "")), set_of(level.commands))
            << "the " << shell << " completion of `" << shown << " ` offers other commands than "
            << shown << " --help lists";
      }
    }
  }
}

// What zsh's completion function offers for `words`, the last of them being completed: the
// function runs in a plain shell, with the completion system's builtins standing in as
// functions that print the candidates they are given (zsh itself then keeps those that match).
std::set<std::string> zsh_offers(const std::vector<std::string>& words, const fs::path& cwd,
                                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv = {"zsh",
                                   "-f",
                                   "-c",
                                   R"zsh(_describe() { local -a items=("${(@P)${@[-1]}}")
                                        print -rl -- "${items[@]%%:*}" }
                                      compadd() { [[ $1 == -a ]] && print -rl -- "${(@P)2}" }
                                      _wanted() { shift 3; "$@" }
                                      _files() { print -r -- "(files $*)" }
                                      _message() { : }
                                      _hosts() { : }
                                      _users() { : }
                                      compset() { : }
                                      local completion=$1; shift
                                      words=("$@"); CURRENT=$#words
                                      source "$completion")zsh",
                                   "zsh",
                                   completion("_skarvel").string()};
  argv.insert(argv.end(), words.begin(), words.end());
  return shell_offers(argv, cwd, env);
}

// The words as zsh would have them: only those that start with the word being completed.
std::set<std::string>
zsh_matching(const std::vector<std::string>& words, const fs::path& cwd,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::set<std::string> matching;
  for (const std::string& offer : zsh_offers(words, cwd, env)) {
    if (offer.starts_with(words.back())) {
      matching.insert(offer);
    }
  }
  return matching;
}

TEST(Completion, ZshOffersEveryCommandAndOptionOfTheHelp) {
  SKARVEL_REQUIRE_SERVICE(have("zsh"), "zsh is not installed (scripts/install-deps.sh)");
  const process::Exit parsed =
      run_in(test::source_dir(), {"zsh", "-n", completion("_skarvel").string()});
  EXPECT_EQ(parsed.code, 0) << parsed.err;
  TempDir dir;
  for (const Level& level : levels()) {
    const std::string shown = "skarvel" + (level.path.empty() ? "" : " " + level.path);
    const std::set<std::string> options = zsh_matching(command_line(level, "-"), dir.path());
    for (const std::string& option : level.options) {
      EXPECT_TRUE(options.contains(option))
          << "the zsh completion of `" << shown << " -` does not offer " << option << "; it offers "
          << joined(options);
    }
    if (!level.commands.empty()) {
      EXPECT_EQ(zsh_matching(command_line(level, ""), dir.path()), set_of(level.commands))
          << "the zsh completion of `" << shown << " ` offers other commands than " << shown
          << " --help lists";
    }
  }
}

// The value of an option before the word being completed is no command, in every shell.
TEST(Completion, AnOptionValueIsNoCommand) {
  SKARVEL_REQUIRE_SERVICE(have("fish"), "fish is not installed (scripts/install-deps.sh)");
  SKARVEL_REQUIRE_SERVICE(have("zsh"), "zsh is not installed (scripts/install-deps.sh)");
  TempDir dir;
  const std::vector<std::string> words = {test::skarvel_binary(), "-c", "secrets", ""};
  const std::set<std::string> commands = set_of(levels().front().commands);
  EXPECT_EQ(bash_offers(words, dir.path()), commands);
  EXPECT_EQ(fish_offers(as_line(words), dir.path()), commands);
  EXPECT_EQ(zsh_matching(words, dir.path()), commands);
}

// A configuration whose targets are "nas", "cloud box" and "usb": with a retention table, a
// literal string, a commented-out target and a schedule name, none of which is a target.
constexpr const char* targets_toml = R"([[target]]
name = "nas"
host = "nas.example.com"
dest = "/srv"
sources = ["~/Documents"]

[target.retention]
keep_last = 3

[[target]]
  name = "cloud box"
backend = "rclone"
host = "remote"
dest = "backups"
sources = ["~/Documents"]

# [[target]]
# name = "old"

[[target]]
name = 'usb'
backend = "rclone"
host = ""
dest = "/media/usb"
sources = ["~/Documents"]

[[schedule]]
name = "nightly"
target = "nas"
frequency = "daily"
)";

// Its one target has a name that targets_toml does not use, so an offer of exactly "offsite"
// proves that this file was read and the default one was not.
constexpr const char* other_toml = R"([[target]]
name = "offsite"
host = "backup.example.com"
dest = "/srv"
sources = ["~/Documents"]
)";

// The configurations the completions read, planted in `dir`: skarvel.toml, home/other.toml and
// a FIFO named fifo.toml, which must not stall them. The environment gives HOME=home.
std::vector<std::pair<std::string, std::string>> plant_configs(const TempDir& dir) {
  test::write_file(dir / "skarvel.toml", targets_toml);
  test::write_file(dir / "home" / "other.toml", other_toml);
  EXPECT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
  return {{"HOME", (dir / "home").string()}};
}

// `name` becomes part of the test's name, which GoogleTest limits to letters, digits and
// underscores and requires to be unique within the suite.
struct BashCase {
  std::string name;
  std::vector<std::string> words; // after "skarvel"; the last one is completed
  std::set<std::string> offered;
};

std::set<std::string> all_of(const std::vector<std::string>& items) { return set_of(items); }

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BashCase. Failures then show the row's name instead of its raw bytes.
void PrintTo(const BashCase& row, std::ostream* out) { *out << row.name; }

class BashValues : public testing::TestWithParam<BashCase> {};

// Values come from the configuration in effect (run in a folder with skarvel.toml and
// home/other.toml, HOME=home) and from the help of the program being completed.
TEST_P(BashValues, OffersThem) {
  const BashCase& row = GetParam();
  TempDir dir;
  const auto home = plant_configs(dir);
  std::vector<std::string> words = {test::skarvel_binary()};
  words.insert(words.end(), row.words.begin(), row.words.end());
  EXPECT_EQ(bash_offers(words, dir.path(), home), row.offered) << as_line(row.words);
}

std::vector<std::string> secret_fields() {
  return {secrets::field_names().begin(), secrets::field_names().end()};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BashValues,
    testing::Values(
        BashCase{"targets_of_the_default_file", {"run", "-t", ""}, {"nas", "cloud\\ box", "usb"}},
        BashCase{"targets_by_prefix", {"list", "--target", "c"}, {"cloud\\ box"}},
        BashCase{
            "config_before_the_command", {"-c", "home/other.toml", "list", "-t", ""}, {"offsite"}},
        BashCase{"config_after_the_command",
                 {"list", "--config", "home/other.toml", "-t", ""},
                 {"offsite"}},
        BashCase{"config_with_equals_as_bash_splits_it",
                 {"--config", "=", "home/other.toml", "verify", "-t", ""},
                 {"offsite"}},
        BashCase{"config_with_equals_in_one_word",
                 {"--config=home/other.toml", "verify", "-t", ""},
                 {"offsite"}},
        BashCase{"config_under_home", {"-c", "~/other.toml", "prune", "-t", ""}, {"offsite"}},
        BashCase{"config_that_is_missing", {"-c", "missing.toml", "run", "-t", ""}, {}},
        BashCase{"config_that_is_a_fifo", {"-c", "fifo.toml", "run", "-t", ""}, {}},
        BashCase{"config_that_is_a_device", {"-c", "/dev/zero", "run", "-t", ""}, {}},
        BashCase{"target_of_a_secrets_subcommand", {"secrets", "set", "-t", "n"}, {"nas"}},
        BashCase{"backend_values",
                 {"run", "--backend", ""},
                 all_of(spellings_of(config_fields::spellings(Backend{})))},
        BashCase{"field_values", {"secrets", "set", "--field", ""}, all_of(secret_fields())},
        BashCase{"field_values_after_equals",
                 {"secrets", "set", "--field=crypt"},
                 {"--field=crypt_password", "--field=crypt_salt"}},
        BashCase{"help_of_a_secrets_subcommand", {"help", "secrets", "m"}, {"migrate"}},
        BashCase{"no_value_for_a_free_text_option", {"run", "--host", ""}, {}},
        BashCase{"folder_to_restore_into", {"restore", "-t", "nas", "--to", ""}, {"home"}},
        BashCase{"folder_to_mount_on", {"mount", "-t", "nas", ""}, {"home"}}),
    [](const testing::TestParamInfo<BashCase>& param) { return param.param.name; });

TEST(Completion, FishOffersTargetsAndValues) {
  SKARVEL_REQUIRE_SERVICE(have("fish"), "fish is not installed (scripts/install-deps.sh)");
  TempDir dir;
  const auto home = plant_configs(dir);
  const std::string skarvel = test::skarvel_binary();
  const std::vector<std::pair<std::string, std::set<std::string>>> rows = {
      {skarvel + " run -t ", {"nas", "cloud box", "usb"}},
      {skarvel + " -c home/other.toml list -t ", {"offsite"}},
      {skarvel + " list --config=home/other.toml -t ", {"offsite"}},
      {skarvel + " -c ~/other.toml check -t ", {"offsite"}},
      {skarvel + " -c fifo.toml run -t ", {}},
      {skarvel + " -c /dev/zero run -t ", {}},
      {skarvel + " run --backend ", all_of(spellings_of(config_fields::spellings(Backend{})))},
      {skarvel + " secrets set --field ", all_of(secret_fields())},
  };
  for (const auto& [line, offered] : rows) {
    EXPECT_EQ(fish_offers(line, dir.path(), home), offered) << line;
  }
}

TEST(Completion, ZshOffersTargetsAndValues) {
  SKARVEL_REQUIRE_SERVICE(have("zsh"), "zsh is not installed (scripts/install-deps.sh)");
  TempDir dir;
  const auto home = plant_configs(dir);
  const std::string skarvel = test::skarvel_binary();
  const std::vector<std::pair<std::vector<std::string>, std::set<std::string>>> rows = {
      {{skarvel, "run", "-t", ""}, {"nas", "cloud box", "usb"}},
      {{skarvel, "-c", "home/other.toml", "list", "-t", ""}, {"offsite"}},
      {{skarvel, "list", "--config=home/other.toml", "-t", ""}, {"offsite"}},
      {{skarvel, "-c", "~/other.toml", "check", "-t", ""}, {"offsite"}},
      {{skarvel, "-c", "fifo.toml", "run", "-t", ""}, {}},
      {{skarvel, "-c", "/dev/zero", "run", "-t", ""}, {}},
      {{skarvel, "run", "--backend", ""},
       all_of(spellings_of(config_fields::spellings(Backend{})))},
      {{skarvel, "secrets", "set", "--field", ""}, all_of(secret_fields())},
      {{skarvel, "secrets", "set", "--field=cr"}, all_of(secret_fields())},
      {{skarvel, "restore", "-t", "nas", "--to", ""}, {"(files -/)"}},
      {{skarvel, "mount", "-t", "nas", ""}, {"(files -/)"}},
      {{skarvel, "run", "--host", ""}, {}},
  };
  for (const auto& [words, offered] : rows) {
    EXPECT_EQ(zsh_offers(words, dir.path(), home), offered) << as_line(words);
  }
}

} // namespace
} // namespace skarvel
