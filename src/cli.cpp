#include "src/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <set>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "skarvel_version.hpp"
#include "src/commands/table.hpp"

namespace skarvel::cli {
namespace {

constexpr const char* about = "Skarvel — snapshot backup over SSH/rsync and rclone";

constexpr const char* config_help =
    "Path to the config file. Default: ./skarvel.toml if it exists, else $SKARVEL_CONFIG, else "
    "$XDG_CONFIG_HOME/skarvel/skarvel.toml (~/.config/skarvel/skarvel.toml)";
constexpr const char* quiet_help =
    "Print only warnings and errors: nothing on standard output, and nothing of what rsync, ssh "
    "and rclone print themselves (an error still quotes the tool's reason)";

// The global options exist once per level, so they are accepted (and listed in the help) before
// and after every command name. Each level keeps its own values; for the config path the
// deepest one given wins, which is also the one given last on the command line.
struct GlobalSlot {
  // Holds a meaningful value only when config_option was given; finish() tests the option's count,
  // so an explicitly empty path still differs from no path.
  std::string config;
  bool quiet = false;
  // Both pointers refer to options owned by the CLI11 app. They stay null until add_globals()
  // fills them, and finish() dereferences them for each slot, so a slot must not be created
  // without that call.
  CLI::Option* config_option = nullptr;
  CLI::Option* quiet_option = nullptr;
};

// CLI11 keeps references to the slot's fields and writes to them during the parse, so the slot has
// to stay at the same address until parsing is over. The help text is a parameter because init
// writes the config file, while the other commands look for one.
void add_globals(CLI::App& app, GlobalSlot& slot, const char* help = config_help) {
  slot.config_option = app.add_option("-c,--config", slot.config, help)->type_name("CONFIG");
  slot.quiet_option = app.add_flag("-q,--quiet", slot.quiet, quiet_help);
}

// The long names of every option that takes no value, at any level.
void collect_flag_names(const CLI::App& app, std::set<std::string>& names) {
  for (const CLI::Option* option : app.get_options()) {
    // An expected maximum of zero values is what marks a flag. The help and version flags are
    // options of this kind too, so they are collected along with the others.
    if (option->get_expected_max() == 0) {
      for (const std::string& name : option->get_lnames()) {
        names.insert(name);
      }
    }
  }
  // The filter that accepts everything is needed: without a filter CLI11 returns just the
  // subcommands that were parsed, and at this point nothing has been parsed yet.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    collect_flag_names(*sub, names);
  }
}

// The parser would take "--dry-run=true" (and other spellings it reads as true) as the plain
// flag; a flag takes no value, so every "--flag=..." is refused before parsing.
void refuse_flag_values(const CLI::App& app, int argc, const char* const* argv) {
  // One flat set serves all levels, without regard to which command an argument belongs to. A long
  // name must therefore not be a flag on one command and a value option on another, or the value
  // form would be refused everywhere.
  std::set<std::string> flags;
  collect_flag_names(app, flags);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // After "--" the remaining arguments are positional, so something like "--json=x" there is
    // plain text.
    if (arg == "--") {
      return;
    }
    if (!arg.starts_with("--")) {
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    // For "--dry-run=true" the "=" is at index 9, so 7 characters from index 2 give "dry-run", the
    // form in which CLI11 reports long names.
    const std::string name(arg.substr(2, eq - 2));
    if (flags.contains(name)) {
      // Thrown as a CLI11 parse error so that the handler in Grammar::parse() prints it like the
      // parser's own errors and returns 2.
      throw CLI::ArgumentMismatch("--" + name + ": this flag takes no value (got '" +
                                  std::string(arg.substr(eq + 1)) + "')");
    }
  }
}

// "skarvel secrets set": the name a help page shows in its usage line.
std::string full_name(const CLI::App& app) {
  // Walks up to the root and puts each parent's name in front: "set", then "secrets set", then
  // "skarvel secrets set".
  std::string name = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    name.insert(0, parent->get_name() + ' ');
  }
  return name;
}

// The help page of one level. `App::help` would follow the parsed subcommands instead (for
// `skarvel help`, to the help command itself).
std::string help_page(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, full_name(app), CLI::AppFormatMode::Normal);
}

// The short names of every option that takes a value, at any level.
void collect_short_value_names(const CLI::App& app, std::set<std::string>& names) {
  for (const CLI::Option* option : app.get_options()) {
    // The opposite test to collect_flag_names(): options that take a value. The names come back
    // without the dash, so the set holds entries such as "t" and "c".
    if (option->get_expected_max() != 0) {
      for (const std::string& name : option->get_snames()) {
        names.insert(name);
      }
    }
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    collect_short_value_names(*sub, names);
  }
}

// "--dest=" means an empty destination, but the parser drops an empty attached value and then
// looks for one in the next argument; spelling it as two arguments keeps the empty value.
// "-t=nas" means the target nas, as "--target=nas" does; the parser would keep the "=".
std::vector<std::string> split_attached_values(const CLI::App& app, int argc,
                                               const char* const* argv) {
  std::set<std::string> shorts;
  collect_short_value_names(app, shorts);
  std::vector<std::string> args;
  // Index 0 is the program name. It is copied unchanged and kept in the result, and the caller
  // drops it when reversing the list.
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The single "=" must be the last character, with a name before it. "--dest=" becomes "--dest"
    // and an empty argument; "--dest=a=" has a value and is left alone, and so is a bare "--=".
    if (i > 0 && arg.starts_with("--") && arg.size() > 3 && arg.back() == '=' &&
        arg.find('=') == arg.size() - 1) {
      args.emplace_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else if (i > 0 && arg.size() >= 3 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=' &&
               shorts.contains(std::string(1, arg[1]))) {
      // "-t=nas" becomes "-t" and "nas", and "-t=" becomes "-t" and an empty value. A flag such as
      // "-q=1" does not get here, because its letter is not in the set, and is passed on for the
      // parser to judge.
      args.emplace_back(arg.substr(0, 2));
      args.emplace_back(arg.substr(3));
    } else {
      args.emplace_back(arg);
    }
    // The "--" itself was already added above. What follows is copied verbatim, since an argument
    // there that looks like "-t=nas" is not an option. The inner loop leaves the index at argc,
    // which ends the outer loop as well.
    if (arg == "--") {
      for (++i; i < argc; ++i) {
        args.emplace_back(argv[i]);
      }
    }
  }
  return args;
}

// The `Options` of one level, declared straight into the parser. Values whose text a command
// checks itself are bound to texts the grammar keeps.
class Declarer final : public Options {
public:
  Declarer(CLI::App& app, std::deque<std::string>& texts) : m_app(app), m_texts(texts) {}

  void flag(const Option& option, bool& value) override {
    shape(m_app.add_flag(std::string(option.names), value, std::string(option.help)), option);
  }
  void value(const Option& option, std::string& value) override {
    shape(m_app.add_option(std::string(option.names), value, std::string(option.help)), option);
  }
  void value(const Option& option, std::optional<std::string>& value) override {
    shape(m_app.add_option(std::string(option.names), value, std::string(option.help)), option);
  }
  void values(const Option& option, std::vector<std::string>& values) override {
    shape(m_app.add_option(std::string(option.names), values, std::string(option.help)), option)
        ->allow_extra_args(false);
  }
  void value(const Option& option, Take take, std::string_view shown) override {
    std::string& text = m_texts.emplace_back(shown);
    CLI::Option* added =
        shape(m_app.add_option(std::string(option.names), text, std::string(option.help)), option);
    if (!shown.empty()) {
      added->default_str(std::string(shown));
    }
    added->check(
        CLI::Validator([take = std::move(take)](std::string& given) { return take(given); }, "",
                       std::string(option.value_name)));
  }

  void required_unless(const Option& option, std::vector<std::string_view> instead) override {
    const std::string names(option.names);
    const std::string name = names.substr(names.rfind(',') + 1);
    m_app.parse_complete_callback([&app = m_app, name, instead = std::move(instead)] {
      if (app.count(name) > 0) {
        return;
      }
      for (const std::string_view other : instead) {
        const CLI::Option* given = app.get_option_no_throw(std::string(other));
        if (given != nullptr && given->count() > 0) {
          return;
        }
      }
      throw CLI::RequiredError(name);
    });
  }

private:
  static CLI::Option* shape(CLI::Option* added, const Option& option) {
    if (!option.value_name.empty()) {
      added->type_name(std::string(option.value_name));
    }
    if (option.required) {
      added->required();
    }
    if (option.show_default) {
      added->capture_default_str();
    }
    if (!option.group.empty()) {
      added->group(std::string(option.group));
    }
    return added;
  }

  CLI::App& m_app;
  std::deque<std::string>& m_texts;
};

// The subcommands of a level, hidden ones included.
std::vector<const CLI::App*> subcommands_of(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

const CLI::App* subcommand_named(const CLI::App& app, std::string_view name) {
  for (const CLI::App* sub : subcommands_of(app)) {
    if (sub->get_name() == name) {
      return sub;
    }
  }
  return nullptr;
}

class Grammar {
public:
  explicit Grammar(std::span<const Entry* const> table);

  Parsed parse(int argc, const char* const* argv);

private:
  // A command or a group of the table, under `parent`.
  void add(CLI::App& parent, const Entry& entry);
  // The `help` subcommand every level with subcommands answers, so `skarvel secrets help set`
  // works like `skarvel help secrets set`.
  void add_help(CLI::App& level);
  Parsed finish();
  int help_command(const CLI::App& level, const std::vector<std::string>& path);
  int complete(const std::vector<std::string>& words) const;

  struct Made {
    const CLI::App* app;
    std::function<Command()> make;
  };
  struct Group {
    CLI::App* app;
    const GlobalSlot* globals;
  };
  struct Help {
    const CLI::App* app;
    const CLI::App* level;
    const std::vector<std::string>* path;
  };

  CLI::App m_app{about, "skarvel"};
  // Deques, so the values the parser writes to stay where they are as levels are added.
  std::deque<GlobalSlot> m_globals;
  std::deque<std::string> m_texts;
  std::deque<std::vector<std::string>> m_help_paths;
  std::vector<Made> m_commands;
  std::vector<Group> m_groups; // the deepest first
  std::vector<Help> m_helps;
};

Grammar::Grammar(std::span<const Entry* const> table) {
  m_app.set_version_flag("-V,--version", std::string("skarvel ") + SKARVEL_VERSION,
                         "Print version");
  m_app.set_help_flag("-h,--help", "Print help");
  m_app.require_subcommand(0, 1);
  add_globals(m_app, m_globals.emplace_back());
  for (const Entry* entry : table) {
    add(m_app, *entry);
  }
  add_help(m_app);
}

void Grammar::add(CLI::App& parent, const Entry& entry) {
  CLI::App* app = parent.add_subcommand(std::string(entry.name), std::string(entry.help));
  // The slot comes before those of the subcommands: the deepest -c given wins.
  GlobalSlot& globals = m_globals.emplace_back();
  if (entry.declare) {
    Declarer declarer(*app, m_texts);
    m_commands.push_back({app, entry.declare(declarer)});
  } else {
    app->require_subcommand(0, 1);
    for (const Entry& sub : entry.subcommands) {
      add(*app, sub);
    }
    add_help(*app);
    m_groups.push_back({app, &globals});
  }
  const std::string help(entry.config_help.empty() ? config_help : entry.config_help);
  add_globals(*app, globals, help.c_str());
}

void Grammar::add_help(CLI::App& level) {
  CLI::App* help =
      level.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string>& path = m_help_paths.emplace_back();
  help->add_option("COMMAND", path, "The subcommand whose help to print")->type_name("COMMAND");
  m_helps.push_back({help, &level, &path});
}

// The hidden first argument of the completion query (see `complete`).
constexpr std::string_view complete_query = "__complete";

Parsed Grammar::parse(int argc, const char* const* argv) {
  if (argc <= 1) {
    std::cerr << help_page(m_app) << std::flush;
    return 2;
  }
  if (argv[1] == complete_query) {
    return complete(std::vector<std::string>(argv + 2, argv + argc));
  }
  try {
    refuse_flag_values(m_app, argc, argv);
    std::vector<std::string> args = split_attached_values(m_app, argc, argv);
    // CLI11 takes the arguments in reverse order, without the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    m_app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const int status = m_app.exit(e, std::cout, std::cerr);
    std::cout << std::flush;
    // Help and version are the only successful ends inside the parser; every other parse
    // failure is a rejected command line.
    return status == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
  }
  return finish();
}

int Grammar::help_command(const CLI::App& level, const std::vector<std::string>& path) {
  const CLI::App* app = &level;
  for (const std::string& name : path) {
    const CLI::App* next = subcommand_named(*app, name);
    if (next == nullptr) {
      (void)m_app.exit(CLI::ExtrasError({name}), std::cout, std::cerr);
      return 2;
    }
    app = next;
  }
  std::cout << help_page(*app) << std::flush;
  return 0;
}

// What the shell completions ask: `skarvel __complete WORD...`, the words of a command line
// after the program's name and before the one being completed. It prints, one a line and
// tab-separated, the level the words reached ("level", then "secrets set", or nothing at the
// top), the subcommands that can come next ("command", name, help; after `help`, those of the
// level it names), every option of the level ("option", its names as "-t,--target", the name
// of its value or nothing for a flag, help) and the positional that comes next ("positional",
// its name, help). Nothing is checked or run; it always succeeds.
int Grammar::complete(const std::vector<std::string>& words) const {
  const CLI::App* level = &m_app;
  const CLI::App* named = nullptr; // after `help`: the level its words name
  std::size_t positionals = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.size() > 1 && word[0] == '-' && word != "--") {
      if (word.find('=') == std::string::npos && (word.size() == 2 || word[1] == '-')) {
        const CLI::Option* option = level->get_option_no_throw(word);
        if (option != nullptr && option->get_expected_max() != 0) {
          ++i; // its value
        }
      }
      continue;
    }
    if (named != nullptr) {
      if (const CLI::App* sub = subcommand_named(*named, word)) {
        named = sub;
      }
      continue;
    }
    if (const CLI::App* sub = subcommand_named(*level, word)) {
      const bool is_help =
          std::ranges::any_of(m_helps, [&](const Help& h) { return h.app == sub; });
      named = is_help ? level : nullptr;
      level = sub;
      positionals = 0;
      continue;
    }
    ++positionals;
  }

  std::string path = full_name(*level);
  path.erase(0, std::min(path.size(), m_app.get_name().size() + 1));
  std::cout << "level\t" << path << '\n';
  const CLI::App* commands = named != nullptr ? named : level;
  for (const CLI::App* sub : subcommands_of(*commands)) {
    std::cout << "command\t" << sub->get_name() << '\t' << sub->get_description() << '\n';
  }
  std::size_t position = 0;
  for (const CLI::Option* option : level->get_options()) {
    if (option->nonpositional()) {
      const std::string value = option->get_expected_max() == 0 ? "" : option->get_type_name();
      std::cout << "option\t" << option->get_name(false, true) << '\t' << value << '\t'
                << option->get_description() << '\n';
    } else if (position++ == positionals) {
      std::cout << "positional\t" << option->get_type_name() << '\t' << option->get_description()
                << '\n';
    }
  }
  std::cout << std::flush;
  return 0;
}

Parsed Grammar::finish() {
  for (const Help& help : m_helps) {
    if (help.app->parsed()) {
      return help_command(*help.level, *help.path);
    }
  }

  Cli cli;
  for (const GlobalSlot& slot : m_globals) {
    if (slot.config_option->count() > 0) {
      cli.config = slot.config;
    }
    cli.quiet = cli.quiet || slot.quiet_option->count() > 0;
  }

  for (const Made& command : m_commands) {
    if (command.app->parsed()) {
      cli.command = command.make();
      return cli;
    }
  }
  for (const Group& group : m_groups) {
    if (!group.app->parsed()) {
      continue;
    }
    if (group.globals->config_option->count() == 0 && group.globals->quiet_option->count() == 0) {
      // A group on its own asks what it can do; answer with its help.
      std::cerr << help_page(*group.app) << std::flush;
      return 2;
    }
    (void)group.app->exit(CLI::RequiredError("A subcommand"), std::cout, std::cerr);
    return 2;
  }
  (void)m_app.exit(CLI::RequiredError("A subcommand"), std::cout, std::cerr);
  return 2;
}

} // namespace

Parsed parse(int argc, const char* const* argv) { return parse(argc, argv, commands::table()); }

Parsed parse(int argc, const char* const* argv, std::span<const Entry* const> table) {
  Grammar grammar(table);
  return grammar.parse(argc, argv);
}

} // namespace skarvel::cli
