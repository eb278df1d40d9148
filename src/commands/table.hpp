#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"

// The command table: every command of the program is one `Entry`, defined in its own file under
// src/commands/ and listed once, in the order the help shows them, by the build (the generated
// `commands::table()`). The grammar, the dispatch, the help pages and the completion query all
// read the table; a command declares its options through `Options`, so the parser stays behind
// src/cli.cpp.
namespace skarvel::cli {

struct Cli;

// One option or positional as the help shows it. `names` are the parser's spelling
// ("-t,--target", "--force", or a positional's "PATH"); `value_name` names its value ("TARGET");
// `show_default` shows the value the record starts with ("[22]") after the help line; `group`
// is the heading it is listed under (empty: "Options").
struct Option {
  std::string_view names;
  std::string_view value_name = {};
  std::string_view help = {};
  bool required = false;
  bool show_default = false;
  std::string_view group = {};
};

// Checks an option's text and stores what it means; returns the reason for a text it refuses
// ("'0x16' is not a port number ..."), which the parser reports as a rejected command line, or
// an empty string.
using Take = std::function<std::string(const std::string& text)>;

// How a command declares its options, bound to the fields of its own record. The grammar
// implements it over the parser; declarations come in the order the help lists them.
class Options {
public:
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  virtual ~Options() = default;

  // A flag: it takes no value, and "--flag=..." is refused.
  virtual void flag(const Option& option, bool& value) = 0;
  virtual void value(const Option& option, std::string& value) = 0;
  virtual void value(const Option& option, std::optional<std::string>& value) = 0;
  // Repeated for several values, one each time ("--path a --path b").
  virtual void values(const Option& option, std::vector<std::string>& values) = 0;
  // A value whose text `take` checks and stores; `shown` is the default the help shows, if any.
  virtual void value(const Option& option, Take take, std::string_view shown) = 0;
  // Makes the declared `option` required unless one of the declared options `instead` is given:
  // the command line is refused with "{option} is required" like a required option's.
  virtual void required_unless(const Option& option, std::vector<std::string_view> instead) = 0;
};

// The command a command line chose: its record of options, and the body that runs it.
class Command {
public:
  Command() = default;
  template <typename T>
  Command(T options, std::function<Result<void>(const Cli&, const T&)> run)
      : m_options(std::move(options)),
        m_run([run = std::move(run)](const Cli& cli, const std::any& record) {
          return run(cli, *std::any_cast<T>(&record));
        }) {}

  // The record when the command is the one of type T, else nullptr.
  template <typename T> [[nodiscard]] const T* get_if() const {
    return std::any_cast<T>(&m_options);
  }
  template <typename T> [[nodiscard]] bool holds() const { return get_if<T>() != nullptr; }

  [[nodiscard]] Result<void> run(const Cli& cli) const { return m_run(cli, m_options); }

private:
  std::any m_options;
  std::function<Result<void>(const Cli&, const std::any&)> m_run;
};

// Declares a command's options into the grammar, each time a grammar is built, and gives what
// makes the parsed command once the line has been parsed.
using Declare = std::function<std::function<Command()>(Options&)>;

// One row of the table: a command, or a group of subcommands (`secrets`) that runs nothing of
// its own. `config_help` replaces the help of the -c option at this level when it is not empty.
struct Entry {
  std::string_view name;
  std::string_view help;
  Declare declare;
  std::vector<Entry> subcommands;
  std::string_view config_help = {};
};

// The row of a command whose options are a `T`: `declare` binds them to a fresh record each
// time the grammar is built, and `run` is the body the dispatch calls with it.
template <typename T>
Entry command(std::string_view name, std::string_view help,
              std::function<void(Options&, T&)> declare,
              std::function<Result<void>(const Cli&, const T&)> run,
              std::string_view config_help = {}) {
  Declare make = [declare = std::move(declare), run = std::move(run)](Options& options) {
    auto record = std::make_shared<T>();
    declare(options, *record);
    return std::function<Command()>([record, run] { return Command(*record, run); });
  };
  return Entry{name, help, std::move(make), {}, config_help};
}

// The row of a group of subcommands.
inline Entry group(std::string_view name, std::string_view help, std::vector<Entry> subcommands) {
  return Entry{name, help, {}, std::move(subcommands)};
}

// The -t/--target option most commands take, optional or required.
inline constexpr Option target = {"-t,--target", "TARGET"};
inline constexpr Option required_target = {"-t,--target", "TARGET", "", true};

// The help of --progress, shared by the commands that transfer.
inline constexpr std::string_view progress_help =
    "Show the transfer's progress (rsync's or rclone's own meter) while standard output is a "
    "terminal";

// The --json option of the commands that report events: what happens, as JSON lines.
inline constexpr Option events_json = {
    "--json",
    {},
    "Print JSON lines instead of text, one object per event: {\"type\": TYPE, \"target\": "
    "NAME, ...}. The tools' own lines come as events too"};

} // namespace skarvel::cli

namespace skarvel::commands {

// Every command, in the order the help lists them (generated by the build from its list).
std::span<const cli::Entry* const> table();

} // namespace skarvel::commands
