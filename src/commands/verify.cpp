#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/config.hpp"
#include "engine/process.hpp"
#include "engine/store.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/table.hpp"
#include "src/commands/verify_secrets.hpp"
#include "src/interrupt.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

bool check_target(const Target& target, bool probe) {
  Terminal& term = terminal();
  term.begin_target(target.name);
  term.out(fmt::format("== {} ({}) ==", target.name, store::label(target)));
  // One read of each secret serves both the secret lines and the store.
  secrets::TargetSecrets held(target);
  bool passed = verify_secrets(held);
  // A secret that cannot be read was named above; the store shows where it is needed.
  auto store =
      store::open(target, process::default_runner(), term, store::Secrets::reported, &held);
  if (!store) {
    term.out(fmt::format("  ✗ {}", store.error().message()));
    return false;
  }
  passed &= (*store)->verify();
  if (probe && !interrupt::requested()) {
    passed &= (*store)->probe();
  }
  return passed;
}

} // namespace

Result<void> verify(const ConfigFile& config_file, const cli::Verify& options) {
  SKARVEL_TRY_ASSIGN(const Config config, load_config(config_file));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(config, options.target));
  // A probe writes a test folder on the destination: a signal must let it remove it again.
  std::optional<interrupt::Guard> guard;
  if (options.probe) {
    guard.emplace();
  }
  bool all_passed = true;
  for (const Target* target : targets) {
    all_passed &= check_target(*target, options.probe);
    terminal().out("");
    if (interrupt::requested()) {
      return interrupt::error();
    }
  }
  if (!all_passed) {
    return Error("some checks failed");
  }
  terminal().out("All checks passed ✓");
  return {};
}

extern const cli::Entry verify_command = cli::command<cli::Verify>(
    "verify", "Test the SSH connection, key, sources, and that the target is writable",
    [](cli::Options& options, cli::Verify& record) {
      options.value(cli::target, record.target);
      options.flag({"--probe",
                    {},
                    "Also test on the destination that hard links, ACLs, extended attributes and "
                    "server-side copies work (writes and removes a small test folder)"},
                   record.probe);
    },
    [](const cli::Cli& cli, const cli::Verify& options) {
      return verify(config_file(cli), options);
    });

} // namespace skarvel::commands
