/*
 * Checks, stores and migrates the secrets that targets refer to. `check` resolves the secrets of
 * the selected targets and reports which ones can be read. `set` takes one secret from the
 * terminal or stdin, `migrate` takes those in plain text in the config, and both put them into the
 * keyring before the config file is rewritten to point there. That order matters: the file must
 * not name a keyring entry that was never stored. The terminal prompt hides what is typed and
 * shares its saved state with a signal handler through two globals.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/backends.hpp"
#include "engine/config.hpp"
#include "engine/io.hpp"
#include "engine/secrets.hpp"
#include "engine/text.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/secrets.hpp"
#include "src/commands/table.hpp"
#include "src/commands/verify_secrets.hpp"
#include "src/printers/output.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

// The terminal state to put back when a signal ends the process during the hidden prompt;
// only async-signal-safe calls touch it from the handler.
int g_prompt_fd = -1;
// Filled before g_prompt_fd becomes a real descriptor, since the handler takes a descriptor of 0
// or more as the sign that this state is valid.
termios g_prompt_saved{};

// The size of this list also sizes the saved actions in HiddenInput, which are matched to it by
// index.
constexpr std::array<int, 4> prompt_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back, then lets the signal do what it does by default. The signal is blocked
// while its own handler runs, so the raised one takes effect when the handler returns; the process
// then ends by that signal and its parent can see so.
extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (g_prompt_fd >= 0) {
    ::tcsetattr(g_prompt_fd, TCSANOW, &g_prompt_saved);
    [[maybe_unused]] const auto written = ::write(g_prompt_fd, "\n", 1);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo switched off on the terminal for one scope; the saved state comes back on every exit,
// including a signal that ends the process.
class HiddenInput {
public:
  // Only remembers the descriptor, which stays the caller's and must remain open until the
  // destructor has run. Nothing changes on the terminal before start().
  explicit HiddenInput(int fd) : m_fd(fd) {}
  // A copy would restore the terminal and the signal actions a second time, perhaps after someone
  // else had changed them.
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // Saves the state, publishes it for the handler, installs the handler and only then hides the
  // input. With echo switched off any earlier, a signal in between would leave the user with a
  // terminal that shows nothing typed.
  Result<void> start() {
    if (::tcgetattr(m_fd, &m_saved) != 0) {
      return Error::from_errno(errno).context("could not read the terminal settings");
    }
    g_prompt_saved = m_saved;
    g_prompt_fd = m_fd;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < prompt_signals.size(); ++i) {
      ::sigaction(prompt_signals[i], &action, &m_old_actions[i]);
    }
    // Set before echo is switched off: should that call fail, the destructor still has to put the
    // old signal actions back.
    m_active = true;
    termios hidden = m_saved;
    // Only the echo flags are cleared. Line editing and the signal keys keep working, so Backspace
    // corrects the input and Ctrl-C reaches the handler.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH also discards input that was typed but not read yet, so keys pressed before the
    // prompt do not end up in the secret.
    if (::tcsetattr(m_fd, TCSAFLUSH, &hidden) != 0) {
      return Error::from_errno(errno).context("could not switch off echo");
    }
    return {};
  }

  // Undoes start() and does nothing if that failed before changing anything. The terminal comes
  // first, while the handler is still installed, so a signal in the middle of this cannot leave
  // echo off.
  ~HiddenInput() {
    if (!m_active) {
      return;
    }
    ::tcsetattr(m_fd, TCSANOW, &m_saved);
    for (std::size_t i = 0; i < prompt_signals.size(); ++i) {
      ::sigaction(prompt_signals[i], &m_old_actions[i], nullptr);
    }
    // Withdrawn last, once the handler that reads it is no longer installed.
    g_prompt_fd = -1;
    // The user's Enter was not echoed; end the prompt line ourselves.
    [[maybe_unused]] const auto written = ::write(m_fd, "\n", 1);
  }

private:
  int m_fd;
  termios m_saved{};
  std::array<struct sigaction, prompt_signals.size()> m_old_actions{};
  bool m_active = false;
};

Result<std::string> read_from_terminal(const std::string& prompt) {
  // The controlling terminal, not stdin: the secret must come from the person at it.
  const io::Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) {
    return Error::from_errno(errno).context("could not open the terminal /dev/tty");
  }
  // Declared after `tty`, so it is destroyed first and restores the terminal through a descriptor
  // that is still open. This holds for every early return below.
  HiddenInput hidden(tty.get());
  SKARVEL_TRY(hidden.start());
  SKARVEL_TRY(io::write_all(tty.get(), prompt), "could not write the prompt");
  std::string line;
  char c = 0;
  while (true) {
    // One byte at a time, so that nothing after the line's end is taken from the terminal.
    const ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0) {
      // A signal that was handled and let the process go on is no error; the read is simply
      // repeated.
      if (errno == EINTR) {
        continue;
      }
      return Error::from_errno(errno).context("could not read the terminal");
    }
    // The end of input closes the line just as Enter does, and what was typed before it is kept.
    // Enter alone gives an empty string, which secrets_set refuses.
    if (n == 0 || c == '\n') {
      break;
    }
    line.push_back(c);
  }
  if (!text::is_valid_utf8(line)) {
    return Error("the input is not valid UTF-8");
  }
  return line;
}

// Reads to the end of the input, not to the first newline, so a secret may span several lines.
Result<std::string> read_from_stdin() {
  SKARVEL_TRY_ASSIGN(std::string input, io::read_all(STDIN_FILENO));
  if (!text::is_valid_utf8(input)) {
    return Error("the input is not valid UTF-8");
  }
  // One line ending, as `echo` or a here-string leaves it; nothing else is trimmed.
  if (input.ends_with('\n')) {
    input.pop_back();
  }
  // Completes a "\r\n" ending: "abc\r\n" becomes "abc", while "abc\n\n" keeps one newline. A lone
  // '\r' at the end is dropped as well.
  if (input.ends_with('\r')) {
    input.pop_back();
  }
  return input;
}

// The target's backend must be able to use the field, or the file saved afterwards would not
// load again.
Result<void> check_field_fits(const Target& target, std::string_view field) {
  // The explanation about encryption is added for every field but `password`, and lists the
  // backends that do encrypt as their descriptors state it.
  if (!backends::of(target.backend).holds_secret(field)) {
    return Error::make(
        "target '{}' uses the {} backend, which cannot use {}{}", target.name,
        to_string(target.backend), field,
        field == "password"
            ? ""
            : ": encryption at rest needs the " +
                  backends::spelled([](const backends::Descriptor& d) { return d.reach.encrypts; },
                                    ", ", " or ") +
                  " backend");
  }
  // This makes the order of two `set` calls matter: crypt_password first, then crypt_salt.
  if (field == "crypt_salt" && !secrets::is_set(target.crypt_password)) {
    return Error::make("target '{}': crypt_salt is only used together with crypt_password — set "
                       "crypt_password first",
                       target.name);
  }
  return {};
}

// "Which secret: password, crypt_password or crypt_salt": every secret field of the backends.
// The shell completions read the values from it.
std::string_view field_help() {
  // Built once, on the first call. The returned view points into this static string, so it stays
  // valid after the call, as the option table needs.
  static const std::string help = [] {
    const auto fields = secrets::field_names();
    return "Which secret: " +
           text::joined(std::vector<std::string>(fields.begin(), fields.end()), ", ", " or ");
  }();
  return help;
}

// Overwrites the secret's bytes before the memory is released.
void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  // Comes after the overwriting, which needs size() to still give the full length. explicit_bzero
  // is used because a plain memset on memory about to be released may be optimized away.
  secret.clear();
}

void print_migration_note(const std::string& config_path) {
  terminal().out(fmt::format(
      "\n"
      "Note: the old plaintext may still exist —\n"
      "  · in the free space of this disk until it is overwritten\n"
      "  · in any snapshot that already backed up {}\n"
      "  Scheduled runs also need a reachable keyring: check with `skarvel secrets check` "
      "from the same environment as cron.",
      config_path));
}

} // namespace

// Goes over the fields twice: first to resolve them all, then to report one check for each field
// that is set. An unreadable secret does not end the second pass, so the user sees every problem
// at once; the result is true only if none was found. A target without any secret gives true.
bool verify_secrets(secrets::TargetSecrets& held) {
  const Target& target = held.target();
  // Every set field is resolved before anything is printed.
  for (const std::string_view field : secrets::field_names()) {
    if (secrets::is_set(*secrets::field_text(target, field))) {
      (void)held.get(field);
    }
  }
  bool ok = true;
  for (const std::string_view field : secrets::field_names()) {
    const std::string& text = *secrets::field_text(target, field);
    if (!secrets::is_set(text)) {
      continue;
    }
    if (const auto& secret = held.get(field); secret) {
      printers::output().report(events::Check{
          fmt::format("{} readable from {}", field, secrets::source_of(text)), true, ""});
    } else {
      // The check carries the field's name and the reason, which is all the user needs to find the
      // entry.
      printers::output().report(events::Check{std::string(field), false, secret.error().message()});
      ok = false;
    }
  }
  return ok;
}

Result<void> secrets_check(const ConfigFile& config_file, const cli::SecretsCheck& options) {
  SKARVEL_TRY_ASSIGN(const Config config, load_config(config_file));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  bool all_readable = true;
  for (const Target* target : targets) {
    terminal().out(fmt::format("[{}]", target->name));
    // The fields are named one by one here, while verify_secrets goes through
    // secrets::field_names(). A new secret field has to be added to this condition too, or a
    // target that has only that one is said to have none.
    if (secrets::is_set(target->password) || secrets::is_set(target->crypt_password) ||
        secrets::is_set(target->crypt_salt)) {
      secrets::TargetSecrets held(*target);
      // Remembered instead of returned, so that the targets after this one are still checked.
      if (!verify_secrets(held)) {
        all_readable = false;
      }
    } else {
      terminal().out("  · no secrets configured");
    }
    terminal().out("");
  }
  if (!all_readable) {
    return Error("some secrets could not be read");
  }
  terminal().out("All secrets readable ✓");
  return {};
}

// Refuses what it can before asking for the secret, then stores it, and rewrites the config last.
// An error on the way to the keyring leaves the config file as it was.
Result<void> secrets_set(const ConfigFile& config_file, const cli::SecretsSet& options) {
  const std::string& field = options.field;
  const auto fields = secrets::field_names();
  if (std::ranges::find(fields, field) == fields.end()) {
    return Error::make("unknown --field '{}' — use one of: {}", field, fmt::join(fields, ", "));
  }
  SKARVEL_TRY_ASSIGN(Config config, load_config(config_file));
  // Points into `config`, so the change made through it below is what render() and the save write
  // out.
  Target* target = config.target(options.target);
  if (target == nullptr) {
    return Error::make("no target named '{}' in {}", options.target, config_file.path);
  }
  SKARVEL_TRY(check_field_fits(*target, field));
  // Whatever else the rewritten file would break is refused now, before anything is stored.
  {
    // Tried on a copy, because `config` has to keep the field's old text until it is known whether
    // that was a plaintext secret.
    Config updated = config;
    *secrets::field_text(*updated.target(options.target), field) = "keyring:";
    SKARVEL_TRY(updated.validate());
  }

  Result<std::string> read =
      options.stdin ? read_from_stdin()
                    : read_from_terminal(fmt::format("Secret for {}/{}: ", target->name, field));
  if (!read) {
    return std::move(read).error().context(options.stdin ? "could not read the secret from stdin"
                                                         : "could not read the secret");
  }
  std::string secret = std::move(*read);
  if (secret.empty()) {
    return Error("refusing to store an empty secret");
  }
  // The result is tested only after the wipe, so the secret's bytes are overwritten when storing
  // failed as well.
  const auto stored = secrets::store_verified(target->name, field, secret);
  wipe(secret);
  SKARVEL_TRY(stored);

  // A plaintext secret the keyring now replaces is not kept in the clear in the copy either.
  const auto plain = secrets::stored_in_config(config, target->name);
  const std::vector<std::pair<std::string, std::string>> replaced{{target->name, field}};
  // Has to be settled before the field is set to "keyring:" on the next line; afterwards the old
  // text is gone from `config`.
  const bool was_plain = std::ranges::find(plain, replaced.front()) != plain.end();
  *secrets::field_text(*target, field) = "keyring:";
  SKARVEL_TRY_ASSIGN(const std::string rewritten, config.render());
  // The callback gets the file's previous text and returns what the backup copy will hold. If the
  // field did not hold a plaintext secret, say because it was already "keyring:", the copy stays
  // as it was.
  SKARVEL_TRY(config.save_keeping_backup(config_file.path, [&](std::string_view previous) {
    return was_plain ? secrets::without_moved(previous, replaced, rewritten)
                     : std::string(previous);
  }));
  terminal().out(fmt::format("Stored {}/{} in the keyring; {} = \"keyring:\" in {}", target->name,
                             field, field, config_file.path));
  return {};
}

Result<void> secrets_migrate(const ConfigFile& config_file, const cli::SecretsMigrate& options) {
  SKARVEL_TRY_ASSIGN(Config config, load_config(config_file));
  // Called only for its error, so that an unknown target name is refused and not answered with
  // "Nothing to migrate".
  SKARVEL_TRY(select_targets(config, options.target));

  // Works from the loaded config alone and returns before the keyring or the file is touched. It
  // therefore shows what would move, not whether the keyring would accept it.
  if (options.dry_run) {
    const auto stored = secrets::stored_in_config(config, options.target);
    if (stored.empty()) {
      terminal().out(
          fmt::format("Nothing to migrate — no secrets are stored in {}", config_file.path));
      return {};
    }
    for (const auto& [target, field] : stored) {
      terminal().out(fmt::format("would move {}/{} → the keyring", target, field));
    }
    terminal().out("\n(dry-run: nothing was changed)");
    return {};
  }

  SKARVEL_TRY_ASSIGN(const auto moved, secrets::migrate_to_keyring(config, options.target));
  // With nothing moved the config file is not rewritten, and no backup copy is made.
  if (moved.empty()) {
    terminal().out(
        fmt::format("Nothing to migrate — no secrets are stored in {}", config_file.path));
    return {};
  }
  for (const auto& [target, field] : moved) {
    terminal().out(fmt::format("moved {}/{} → the keyring", target, field));
  }
  SKARVEL_TRY_ASSIGN(const std::string rewritten, config.render());
  // Unlike in secrets_set there is no case to tell apart: `moved` is not empty here, so the
  // previous text held plaintext secrets that the copy must not keep.
  SKARVEL_TRY(config.save_keeping_backup(config_file.path, [&](std::string_view previous) {
    return secrets::without_moved(previous, moved, rewritten);
  }));
  terminal().out(
      fmt::format("\n{} secret(s) moved; {} rewritten.", moved.size(), config_file.path));
  // Printed only after a real migration, since the user may still have to deal with older copies
  // of the file.
  print_migration_note(config_file.path);
  return {};
}

extern const cli::Entry secrets_command = cli::group(
    "secrets", "Manage where target secrets are stored (config file, env var, OS keyring)",
    {
        cli::command<cli::SecretsCheck>(
            "check",
            "Check that every secret the config references can be read right now. Run this "
            "from the same environment as your scheduled backups — a keyring that works in "
            "your desktop session is often unreachable from cron",
            [](cli::Options& options, cli::SecretsCheck& record) {
              options.value(cli::target, record.target);
            },
            [](const cli::Cli& cli, const cli::SecretsCheck& options) {
              return secrets_check(config_file(cli), options);
            }),
        cli::command<cli::SecretsSet>(
            "set", "Store a secret in the OS keyring and point the config at it",
            [](cli::Options& options, cli::SecretsSet& record) {
              // A target must be named here, unlike for `check` and `migrate`, because one secret
              // belongs to exactly one target.
              options.value(cli::required_target, record.target);
              options.value({"--field", "FIELD", field_help(), false, true}, record.field);
              options.flag(
                  {"--stdin", {}, "Read the secret from stdin instead of prompting, for scripts"},
                  record.stdin);
            },
            [](const cli::Cli& cli, const cli::SecretsSet& options) {
              return secrets_set(config_file(cli), options);
            }),
        cli::command<cli::SecretsMigrate>(
            "migrate", "Move secrets stored as plaintext in the config into the OS keyring",
            [](cli::Options& options, cli::SecretsMigrate& record) {
              options.value(cli::target, record.target);
              options.flag({"--dry-run",
                            {},
                            "Show what would move without changing the keyring or the config"},
                           record.dry_run);
            },
            [](const cli::Cli& cli, const cli::SecretsMigrate& options) {
              return secrets_migrate(config_file(cli), options);
            }),
    });

} // namespace skarvel::commands
