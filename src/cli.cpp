/*
 * Turns the process arguments into either a filled-in command struct or an exit status, using a
 * tree of CLI11 commands. The tree is built once in a constructor, where each option is bound to a
 * member of the same object, so parsing fills those members directly. The raw arguments are first
 * screened and partly rewritten, because CLI11 would read a few spellings differently from what is
 * wanted here. After a successful parse, a last step answers help requests, merges the global
 * options of all levels, and copies the struct of the chosen command into the result. Help and
 * errors are printed here, and the caller then receives just the status.
 */
#include "src/cli.hpp"

#include <cstdio>
#include <deque>
#include <iostream>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "skarvel_version.hpp"

namespace skarvel::cli {
namespace {

constexpr const char* about = "Skarvel — snapshot backup over SSH/rsync and rclone";
constexpr const char* adhoc_group = "Ad-hoc target (no config file)";

constexpr const char* config_help =
    "Path to the config file. Default: ./skarvel.toml if it exists, else $SKARVEL_CONFIG, else "
    "$XDG_CONFIG_HOME/skarvel/skarvel.toml (~/.config/skarvel/skarvel.toml)";
constexpr const char* init_config_help =
    "Path to the config file to write. Default: ./skarvel.toml";
constexpr const char* quiet_help =
    "Print only warnings and errors: nothing on standard output, and nothing of what rsync, ssh "
    "and rclone print themselves (an error still quotes the tool's reason)";
constexpr const char* progress_help =
    "Show the transfer's progress (rsync's or rclone's own meter) while standard output is a "
    "terminal";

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

// For commands where the target may be left out: the optional stays empty when -t is absent.
// Commands that need a target bind a plain string and mark the option required instead.
CLI::Option* add_target(CLI::App& app, std::optional<std::string>& target) {
  return app.add_option("-t,--target", target, "")->type_name("TARGET");
}

// A port is plain decimal digits and at most 65535. The parser's own integer conversion would
// accept "0x16", read "010" as octal and take leading blanks, so it is done here.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five characters are enough for 65535, and the limit keeps the sum below at 99999 or less, so
  // it cannot overflow. Leading zeros count towards the length: "00022" is 22, while "000022" is
  // refused.
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Builds the number digit by digit: "443" goes through 4, 44 and 443.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still be too large, such as "70000", and the cast below would silently wrap
  // such a value. Zero passes.
  if (value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A count for -n: plain decimal digits, at least 1. Very large counts mean "all of them".
std::optional<std::size_t> parse_count(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tests for overflow before multiplying, and sticks at the maximum. With a 64-bit size_t and
    // the value 1844674407370955161, a next digit 5 has the bound 1844674407370955161 and gives
    // exactly the maximum; a 6 lowers the bound to 1844674407370955160, so the value saturates.
    // Once there it exceeds the bound for any further digit and stays put, while later characters
    // are still checked for being digits.
    value = value > (most - digit) / 10 ? most : value * 10 + digit;
  }
  // Catches "0" as well as "000", which pass the digit check.
  if (value == 0) {
    return std::nullopt;
  }
  return value;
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

// Holds the command tree together with the variables it writes to. The options refer to members of
// this object, so it must stay alive and in place from construction until finish() has copied the
// result out.
class Grammar {
public:
  Grammar();

  Parsed parse(int argc, const char* const* argv);

private:
  // Needs a successful m_app.parse() before it, because it relies on which commands and options
  // were seen.
  Parsed finish();
  // Returns an exit status: 0 when a page was printed, 2 when a name in the path is unknown.
  int help_command(const CLI::App& level, const std::vector<std::string>& path);
  void build_secrets();
  void build_run();
  void build_restore();
  void build_list_log();
  void build_explore();

  CLI::App m_app{about, "skarvel"};
  // A deque, so the values the parser writes to stay where they are as levels are added.
  std::deque<GlobalSlot> m_globals;

  // One struct per command, bound to that command's options. Fields whose option is absent keep
  // the defaults from the header, and finish() copies the struct of the parsed command.
  Init m_init;
  Recommend m_recommend;
  Verify m_verify;
  Run m_run;
  // Kept as text so that parse_port() decides what a port is instead of CLI11's integer
  // conversion. The initial value also serves as the default shown in the help.
  std::string m_port_text = "22";
  List m_list;
  Check m_check;
  Restore m_restore;
  Prune m_prune;
  SecretsCheck m_secrets_check;
  SecretsSet m_secrets_set;
  SecretsMigrate m_secrets_migrate;
  Log m_log;
  Ls m_ls;
  Find m_find;
  Diff m_diff;
  Stats m_stats;
  Mount m_mount;
  // Empty means that -n was not given; the option's validator refuses an empty count, so the two
  // cases cannot be confused.
  std::string m_count_text;
  std::vector<std::string> m_help_path;
  std::vector<std::string> m_secrets_help_path;

  // The command pointers refer to apps owned by m_app. The constructor and the build functions set
  // them, and finish() asks each one whether it was parsed.
  CLI::App* m_init_cmd = nullptr;
  CLI::App* m_recommend_cmd = nullptr;
  CLI::App* m_verify_cmd = nullptr;
  CLI::App* m_run_cmd = nullptr;
  CLI::App* m_list_cmd = nullptr;
  CLI::App* m_check_cmd = nullptr;
  CLI::App* m_restore_cmd = nullptr;
  CLI::App* m_prune_cmd = nullptr;
  CLI::App* m_secrets_cmd = nullptr;
  CLI::App* m_secrets_check_cmd = nullptr;
  CLI::App* m_secrets_set_cmd = nullptr;
  CLI::App* m_secrets_migrate_cmd = nullptr;
  CLI::App* m_log_cmd = nullptr;
  CLI::App* m_ls_cmd = nullptr;
  CLI::App* m_find_cmd = nullptr;
  CLI::App* m_diff_cmd = nullptr;
  CLI::App* m_stats_cmd = nullptr;
  CLI::App* m_mount_cmd = nullptr;
  CLI::App* m_help_cmd = nullptr;
  CLI::App* m_secrets_help_cmd = nullptr;
  // Points at the slot of the `secrets` level inside m_globals, so that finish() can tell a bare
  // `secrets` from one that was given global options.
  const GlobalSlot* m_secrets_globals = nullptr;
};

// A command must be created before its globals are added, so each build function runs ahead of the
// add_globals() calls that use its pointers. Slots are appended parent first, the root before all
// and `secrets` before its subcommands, and finish() depends on that order to let the deepest
// config path win. The two help commands get no slot.
Grammar::Grammar() {
  auto slot = [this]() -> GlobalSlot& { return m_globals.emplace_back(); };

  m_app.set_version_flag("-V,--version", std::string("skarvel ") + SKARVEL_VERSION,
                         "Print version");
  m_app.set_help_flag("-h,--help", "Print help");
  // Zero subcommands are allowed so that a missing command reaches finish(), which reports it and
  // chooses the status.
  m_app.require_subcommand(0, 1);
  add_globals(m_app, slot());

  m_init_cmd = m_app.add_subcommand("init", "Write an example config to start from");
  m_init_cmd->add_flag("--force", m_init.force, "Overwrite if the file already exists");
  add_globals(*m_init_cmd, slot(), init_config_help);

  m_recommend_cmd = m_app.add_subcommand(
      "recommend", "Suggest what to back up on this machine (OS-aware), as a ready target");
  m_recommend_cmd->add_option("--name", m_recommend.name, "Name for the suggested target")
      ->type_name("NAME")
      ->capture_default_str();
  m_recommend_cmd->add_flag(
      "--write", m_recommend.write,
      "Append the suggested [[target]] to the config instead of only printing it");
  add_globals(*m_recommend_cmd, slot());

  m_verify_cmd = m_app.add_subcommand(
      "verify", "Test the SSH connection, key, sources, and that the target is writable");
  add_target(*m_verify_cmd, m_verify.target);
  m_verify_cmd->add_flag("--probe", m_verify.probe,
                         "Also test on the destination that hard links, ACLs, extended attributes "
                         "and server-side copies work (writes and removes a small test folder)");
  add_globals(*m_verify_cmd, slot());

  build_run();
  add_globals(*m_run_cmd, slot());

  build_list_log();
  add_globals(*m_list_cmd, slot());

  m_check_cmd = m_app.add_subcommand(
      "check", "Verify a snapshot's contents against the current sources (by checksum)");
  add_target(*m_check_cmd, m_check.target);
  m_check_cmd
      ->add_option("-s,--snapshot", m_check.snapshot,
                   "Snapshot timestamp to verify. Defaults to the latest")
      ->type_name("SNAPSHOT");
  add_globals(*m_check_cmd, slot());

  build_restore();
  add_globals(*m_restore_cmd, slot());

  m_prune_cmd = m_app.add_subcommand(
      "prune", "Delete old snapshots according to the target's retention policy");
  add_target(*m_prune_cmd, m_prune.target);
  m_prune_cmd->add_flag("--dry-run", m_prune.dry_run,
                        "Show what would be deleted without deleting");
  add_globals(*m_prune_cmd, slot());

  // The log command already exists, made by build_list_log(). Its slot comes later than that of
  // list, which is harmless: siblings are not parsed together, so their relative order does not
  // affect which config path wins.
  add_globals(*m_log_cmd, slot());

  build_explore();
  add_globals(*m_ls_cmd, slot());
  add_globals(*m_find_cmd, slot());
  add_globals(*m_diff_cmd, slot());
  add_globals(*m_stats_cmd, slot());
  add_globals(*m_mount_cmd, slot());

  build_secrets();
  // The reference is kept because it is used twice. It stays valid while more slots are appended,
  // since a deque does not move its elements when growing at the end.
  GlobalSlot& secrets_globals = slot();
  add_globals(*m_secrets_cmd, secrets_globals);
  m_secrets_globals = &secrets_globals;
  add_globals(*m_secrets_check_cmd, slot());
  add_globals(*m_secrets_set_cmd, slot());
  add_globals(*m_secrets_migrate_cmd, slot());

  m_help_cmd =
      m_app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // Bound to a vector, so the positional takes several names: `skarvel help secrets set` yields
  // "secrets" and "set", which help_command() follows one level at a time.
  m_help_cmd->add_option("COMMAND", m_help_path, "The subcommand whose help to print")
      ->type_name("COMMAND");
}

void Grammar::build_run() {
  m_run_cmd = m_app.add_subcommand(
      "run", "Run backup for all targets, a selected one, or an ad-hoc target from flags");
  add_target(*m_run_cmd, m_run.target);
  m_run_cmd->add_flag("--dry-run", m_run.dry_run,
                      "Show what would be done without transferring anything");
  m_run_cmd->add_flag("--progress", m_run.progress, progress_help);

  AdHoc& a = m_run.adhoc;
  // Generic over the bound type, because the ad-hoc fields are optionals, plain strings and
  // vectors. It puts the option in the ad-hoc help group and returns it, so that callers can chain
  // further settings.
  auto option = [this](const std::string& name, auto& value, const std::string& value_name,
                       const std::string& help) {
    return m_run_cmd->add_option(name, value, help)->type_name(value_name)->group(adhoc_group);
  };
  option("--host", a.host, "HOST",
         "Ad-hoc: destination host — an SSH/FTP hostname, or the rclone remote name (empty "
         "with --backend rclone = a local path)");
  option("--backend", a.backend, "BACKEND",
         "Ad-hoc: backend — ssh (default), rclone, ftp or local (a disk of this machine)")
      ->capture_default_str();
  option("--port", m_port_text, "PORT", "Ad-hoc: SSH/FTP port")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // An empty string tells CLI11 that the value is accepted; any other string is the
            // error message. Values such as "0x16" or "70000" are thus rejected during the parse,
            // before finish() converts the text.
            if (parse_port(text)) {
              return {};
            }
            return "'" + text + "' is not a port number (an integer from 0 to 65535)";
          },
          "", "port"));
  option("--user", a.user, "USER", "Ad-hoc: username (SSH/FTP)");
  option("--key", a.key, "KEY", "Ad-hoc: path to the SSH private key");
  option("--password", a.password, "PASSWORD",
         "Ad-hoc: login password / key passphrase / FTP password. WARNING: a value here is "
         "visible to other local users in `ps` and /proc/<pid>/cmdline — prefer the "
         "SKARVEL_PASSWORD environment variable");
  option("--dest", a.dest, "DEST",
         "Ad-hoc: destination root on the target (a <name>/<timestamp>/ tree is made under it)");
  // An option bound to a vector would otherwise go on taking the arguments after its first value.
  // With extra arguments off, each --source takes one value, and repeating the option adds to the
  // list.
  option("--source", a.sources, "SOURCES",
         "Ad-hoc: a file/folder on this machine to back up. Repeat for several")
      ->allow_extra_args(false);
  option("--name", a.name, "NAME",
         "Ad-hoc: snapshot folder name under --dest (default: the host, else \"adhoc\")");
  option("--exclude", a.excludes, "EXCLUDES", "Ad-hoc: an exclude pattern. Repeat for several")
      ->allow_extra_args(false);
  option("--bwlimit", a.bwlimit, "BWLIMIT", "Ad-hoc: bandwidth limit, e.g. 2M or 500K");
  // Added directly because the helper above creates options with a value; the group is therefore
  // set by hand to keep the flag in the same help section.
  m_run_cmd
      ->add_flag("--strict-host-key", a.strict_host_key,
                 "Ad-hoc: require the host key to already be known (StrictHostKeyChecking=yes)")
      ->group(adhoc_group);
  option("--crypt-password", a.crypt_password, "CRYPT_PASSWORD",
         "Ad-hoc: encrypt the destination at rest (rclone/ftp) with this passphrase. Same leak "
         "warning as --password — prefer SKARVEL_CRYPT_PASSWORD");
  option("--crypt-salt", a.crypt_salt, "CRYPT_SALT",
         "Ad-hoc: optional crypt salt (rclone crypt's password2)");
}

// Creates both commands but leaves their global options to the constructor. Their order here is
// also the order in which they were registered with the app.
void Grammar::build_list_log() {
  m_list_cmd = m_app.add_subcommand(
      "list", "List the snapshots of every target, or of the one given with -t, newest first");
  add_target(*m_list_cmd, m_list.target);
  m_list_cmd->add_flag(
      "--json", m_list.json,
      "Print a JSON array with one object per target: {\"target\": NAME, \"snapshots\": "
      "[NAME, ...]}. A target that cannot be listed is {\"target\": NAME, \"error\": "
      "MESSAGE}, and the exit status is then 1");

  m_log_cmd = m_app.add_subcommand(
      "log", "Show the history of backups and prunes (history.jsonl next to the config), "
             "newest first");
  m_log_cmd->add_option("-t,--target", m_log.target, "Only the entries of this target")
      ->type_name("TARGET");
  // Bound to text for the same reason as the port. The validator only accepts or refuses; the
  // conversion to a number happens in finish().
  m_log_cmd->add_option("-n", m_count_text, "Only the newest N entries")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (parse_count(text)) {
              return {};
            }
            return "'" + text + "' is not a count (a whole number from 1 up)";
          },
          "", "count"));
  m_log_cmd->add_flag("--json", m_log.json,
                      "Print the entries as a JSON array, newest first, with the fields of the "
                      "history file: time, op, target, ok, detail");
}

void Grammar::build_restore() {
  m_restore_cmd =
      m_app.add_subcommand("restore", "Copy a snapshot, or paths inside it, back to this machine");
  // The target is a plain string here, so required() is what guarantees that the command gets one;
  // without it a missing -t would look like an empty name.
  m_restore_cmd->add_option("-t,--target", m_restore.target, "")->type_name("TARGET")->required();
  m_restore_cmd
      ->add_option("-s,--snapshot", m_restore.snapshot,
                   "Snapshot timestamp to restore. Defaults to the latest")
      ->type_name("SNAPSHOT");
  // One value per --path, as for --source; an absent option leaves the vector empty, which stands
  // for the whole snapshot.
  m_restore_cmd
      ->add_option("--path", m_restore.paths,
                   "A file or folder inside the snapshot to restore, relative to it, e.g. "
                   "Documents/report.txt. Repeat for several; default: everything")
      ->type_name("PATH")
      ->allow_extra_args(false);
  m_restore_cmd->add_option("--to", m_restore.to, "Directory on this machine to restore into")
      ->type_name("DIR")
      ->required();
  m_restore_cmd->add_flag("--dry-run", m_restore.dry_run,
                          "Show what would be restored without writing anything");
  m_restore_cmd->add_flag("--progress", m_restore.progress, progress_help);
  m_restore_cmd->add_flag(
      "--force", m_restore.force,
      "Restore into a directory that is not empty; files with the same names are overwritten");
}

void Grammar::build_explore() {
  // The counterpart of add_target() for commands that work on exactly one target: the parser
  // refuses the command line when -t is missing, so the string does not need to be optional.
  const auto required_target = [](CLI::App& app, std::string& target) {
    app.add_option("-t,--target", target, "")->type_name("TARGET")->required();
  };

  m_ls_cmd = m_app.add_subcommand(
      "ls", "List the files and folders inside a snapshot, sorted by name; folders end in /");
  required_target(*m_ls_cmd, m_ls.target);
  m_ls_cmd
      ->add_option("-s,--snapshot", m_ls.snapshot,
                   "Snapshot timestamp to look in. Defaults to the latest")
      ->type_name("SNAPSHOT");
  // A name without dashes makes this a positional argument. It is not required, and the optional
  // stays empty when it is left out.
  m_ls_cmd
      ->add_option("PATH", m_ls.path,
                   "A folder or file inside the snapshot, relative to it, e.g. Documents. "
                   "Default: the snapshot's top")
      ->type_name("PATH");
  m_ls_cmd->add_flag("-R,--recursive", m_ls.recursive,
                     "List everything below PATH, with paths relative to it");
  m_ls_cmd->add_flag("-l,--long", m_ls.long_form,
                     "Also show the size, the modification time and, where the backend keeps "
                     "it, the mode");

  m_find_cmd = m_app.add_subcommand(
      "find", "Find the paths that match a pattern in every snapshot, newest first");
  required_target(*m_find_cmd, m_find.target);
  m_find_cmd
      ->add_option("PATTERN", m_find.pattern,
                   "A glob (*, ?, [...]) matched against the whole path inside the snapshot and "
                   "against its last component, e.g. '*.pdf' or 'Documents/*/report*'")
      ->type_name("PATTERN")
      ->required();
  m_find_cmd
      ->add_option("-s,--snapshot", m_find.snapshot, "Search only this snapshot (a timestamp)")
      ->type_name("SNAPSHOT");

  m_diff_cmd = m_app.add_subcommand(
      "diff", "Show the files added (+), removed (-) and changed (M) between two snapshots");
  required_target(*m_diff_cmd, m_diff.target);
  // The two positionals are filled in the order they are added. With a single timestamp, OLD
  // receives it and NEW stays empty, so the order of these two calls is part of the command's
  // meaning.
  m_diff_cmd
      ->add_option("OLD", m_diff.old_snapshot,
                   "The older snapshot (a timestamp). Default: the second newest")
      ->type_name("OLD");
  m_diff_cmd->add_option("NEW", m_diff.new_snapshot, "The newer snapshot. Default: the newest")
      ->type_name("NEW");

  m_stats_cmd = m_app.add_subcommand(
      "stats", "Show the size of each snapshot, the space it alone takes, and the total");
  required_target(*m_stats_cmd, m_stats.target);

  m_mount_cmd = m_app.add_subcommand(
      "mount", "Show all complete snapshots read-only under a folder, until Ctrl-C or "
               "fusermount3 -u");
  required_target(*m_mount_cmd, m_mount.target);
  m_mount_cmd
      ->add_option("DIR", m_mount.dir,
                   "An existing folder to show the snapshots in, one folder each")
      ->type_name("DIR")
      ->required();
}

void Grammar::build_secrets() {
  m_secrets_cmd = m_app.add_subcommand(
      "secrets", "Manage where target secrets are stored (config file, env var, OS keyring)");
  // As at the top level, no subcommand is allowed through so that finish() can answer a bare
  // `secrets` with its help page.
  m_secrets_cmd->require_subcommand(0, 1);

  m_secrets_check_cmd = m_secrets_cmd->add_subcommand(
      "check",
      "Check that every secret the config references can be read right now. Run this from the "
      "same environment as your scheduled backups — a keyring that works in your desktop "
      "session is often unreachable from cron");
  add_target(*m_secrets_check_cmd, m_secrets_check.target);

  m_secrets_set_cmd = m_secrets_cmd->add_subcommand(
      "set", "Store a secret in the OS keyring and point the config at it");
  m_secrets_set_cmd->add_option("-t,--target", m_secrets_set.target, "")
      ->type_name("TARGET")
      ->required();
  // The default shown in the help is read from the bound field, which the header sets to
  // "password".
  m_secrets_set_cmd
      ->add_option("--field", m_secrets_set.field,
                   "Which secret: password, crypt_password or crypt_salt")
      ->type_name("FIELD")
      ->capture_default_str();
  m_secrets_set_cmd->add_flag("--stdin", m_secrets_set.stdin,
                              "Read the secret from stdin instead of prompting, for scripts");

  m_secrets_migrate_cmd = m_secrets_cmd->add_subcommand(
      "migrate", "Move secrets stored as plaintext in the config into the OS keyring");
  add_target(*m_secrets_migrate_cmd, m_secrets_migrate.target);
  m_secrets_migrate_cmd->add_flag(
      "--dry-run", m_secrets_migrate.dry_run,
      "Show what would move without changing the keyring or the config");

  // Every level with subcommands answers `help`, so `skarvel secrets help set` works like
  // `skarvel help secrets set`.
  m_secrets_help_cmd = m_secrets_cmd->add_subcommand(
      "help", "Print this message or the help of the given subcommand(s)");
  m_secrets_help_cmd
      ->add_option("COMMAND", m_secrets_help_path, "The subcommand whose help to print")
      ->type_name("COMMAND");
}

// Returns an exit status when everything has been said already (help, version or an error), and
// otherwise the command line built by finish().
Parsed Grammar::parse(int argc, const char* const* argv) {
  // Without arguments the help goes to standard error with status 2, as for a usage error. This
  // also ensures that the list built below holds at least the program name, which the reversal
  // steps over.
  if (argc <= 1) {
    std::cerr << help_page(m_app) << std::flush;
    return 2;
  }
  try {
    // Has to run on the raw arguments, before the splitting: "--dry-run=" would otherwise become
    // "--dry-run" and an empty argument, and the "=" that is to be refused would be gone.
    refuse_flag_values(m_app, argc, argv);
    std::vector<std::string> args = split_attached_values(m_app, argc, argv);
    // CLI11 takes the arguments in reverse order, without the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    // For `skarvel run -t nas` the list passed in is "nas", "-t", "run". The call writes the
    // values into the members bound in the constructor.
    m_app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version requests as exceptions too. This call prints the fitting text
    // to one of the two streams and returns CLI11's own code, which is reduced to 0 or 2 below.
    const int status = m_app.exit(e, std::cout, std::cerr);
    std::cout << std::flush;
    // Help and version are the only successful ends inside the parser; every other parse
    // failure is a rejected command line.
    return status == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
  }
  return finish();
}

// Descends from the given level one name at a time. From the root, "secrets" and "set" lead to the
// page titled "skarvel secrets set"; an empty path prints the page of the starting level itself.
int Grammar::help_command(const CLI::App& level, const std::vector<std::string>& path) {
  const CLI::App* app = &level;
  for (const std::string& name : path) {
    const CLI::App* next = nullptr;
    // Looks through all children, not just the parsed ones: in `skarvel help run` the run command
    // itself was not parsed.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == name) {
        next = sub;
        break;
      }
    }
    if (next == nullptr) {
      (void)m_app.exit(CLI::ExtrasError({name}), std::cout, std::cerr);
      return 2;
    }
    app = next;
  }
  // Help that was asked for goes to standard output, unlike the pages shown for a missing command.
  std::cout << help_page(*app) << std::flush;
  return 0;
}

Parsed Grammar::finish() {
  if (m_help_cmd->parsed()) {
    return help_command(m_app, m_help_path);
  }
  // Must be tested before the chain below: for `secrets help set` the secrets command counts as
  // parsed as well, and its branch would treat the missing check, set or migrate as a bare
  // `secrets`.
  if (m_secrets_help_cmd->parsed()) {
    return help_command(*m_secrets_cmd, m_secrets_help_path);
  }

  // A fresh variant holds its first alternative, Init, so each branch below has to assign the
  // command or return a status.
  Cli cli;
  // Later slots overwrite the path of earlier ones: in `skarvel -c a.toml run -c b.toml` the root
  // slot gives a.toml, then the slot of run replaces it with b.toml. Quiet is combined instead, so
  // -q at any level is enough.
  for (const GlobalSlot& slot : m_globals) {
    if (slot.config_option->count() > 0) {
      cli.config = slot.config;
    }
    cli.quiet = cli.quiet || slot.quiet_option->count() > 0;
  }

  // At most one top-level command can have been parsed, so the order of these tests does not
  // decide between commands.
  if (m_init_cmd->parsed()) {
    cli.command = m_init;
  } else if (m_recommend_cmd->parsed()) {
    cli.command = m_recommend;
  } else if (m_verify_cmd->parsed()) {
    cli.command = m_verify;
  } else if (m_run_cmd->parsed()) {
    // The text is either the default or has passed the validator, so the conversion succeeds; the
    // fallback merely gives the optional a value to unwrap to.
    m_run.adhoc.port = parse_port(m_port_text).value_or(22);
    cli.command = m_run;
  } else if (m_list_cmd->parsed()) {
    cli.command = m_list;
  } else if (m_check_cmd->parsed()) {
    cli.command = m_check;
  } else if (m_restore_cmd->parsed()) {
    cli.command = m_restore;
  } else if (m_prune_cmd->parsed()) {
    cli.command = m_prune;
  } else if (m_log_cmd->parsed()) {
    // Without -n the limit stays empty, which keeps "no limit given" apart from any number.
    if (!m_count_text.empty()) {
      m_log.limit = parse_count(m_count_text);
    }
    cli.command = m_log;
  } else if (m_ls_cmd->parsed()) {
    cli.command = m_ls;
  } else if (m_find_cmd->parsed()) {
    cli.command = m_find;
  } else if (m_diff_cmd->parsed()) {
    cli.command = m_diff;
  } else if (m_stats_cmd->parsed()) {
    cli.command = m_stats;
  } else if (m_mount_cmd->parsed()) {
    cli.command = m_mount;
  } else if (m_secrets_cmd->parsed()) {
    if (m_secrets_check_cmd->parsed()) {
      cli.command = m_secrets_check;
    } else if (m_secrets_set_cmd->parsed()) {
      cli.command = m_secrets_set;
    } else if (m_secrets_migrate_cmd->parsed()) {
      cli.command = m_secrets_migrate;
    } else if (m_secrets_globals->config_option->count() == 0 &&
               m_secrets_globals->quiet_option->count() == 0) {
      // `secrets` on its own asks what it can do; answer with its help.
      std::cerr << help_page(*m_secrets_cmd) << std::flush;
      return 2;
    } else {
      (void)m_secrets_cmd->exit(CLI::RequiredError("A subcommand"), std::cout, std::cerr);
      // Reached by something like `skarvel secrets -q`: options were given, so the user is told
      // that a subcommand is missing instead of being shown the help page.
      return 2;
    }
  } else {
    (void)m_app.exit(CLI::RequiredError("A subcommand"), std::cout, std::cerr);
    // Reached when there are arguments but no command, such as `skarvel -q`; a call with no
    // arguments at all was answered in parse().
    return 2;
  }
  return cli;
}

} // namespace

// The grammar lives just for this call. The result holds its own copies of the strings and
// vectors, so nothing in it refers to the grammar after the return.
Parsed parse(int argc, const char* const* argv) {
  Grammar grammar;
  return grammar.parse(argc, argv);
}

} // namespace skarvel::cli
