#include <chrono>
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
#include "src/printers/output.hpp"
#include "src/targets.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

bool checks_of(const Target& target, bool probe) {
  events::Sink& sink = printers::output();
  // One read of each secret serves both the secret lines and the store.
  secrets::TargetSecrets held(target);
  bool passed = verify_secrets(held);
  // A secret that cannot be read was named above; the store shows where it is needed.
  auto store =
      store::open(target, process::default_runner(), sink, store::Secrets::reported, &held);
  if (!store) {
    sink.report(events::Check{store.error().message(), false, ""});
    return false;
  }
  passed &= store::report(sink, (*store)->verify());
  if (probe && !interrupt::requested()) {
    passed &= store::report(sink, (*store)->probe());
  }
  return passed;
}

bool check_target(const Target& target, bool probe) {
  events::Sink& sink = printers::output();
  const auto started = std::chrono::steady_clock::now();
  sink.report(events::TargetStarted{target.name, store::label(target), events::Work::verify});
  const bool passed = checks_of(target, probe);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  sink.report(events::TargetDone{.work = events::Work::verify,
                                 .ok = passed,
                                 .error = passed ? std::nullopt
                                                 : std::optional<std::string>("some checks failed"),
                                 .seconds = elapsed.count()});
  return passed;
}

} // namespace

Result<void> verify(const ConfigFile& config_file, const cli::Verify& options) {
  SKARVEL_TRY_ASSIGN(const Chosen chosen,
                     choose(config_file, options.target, options.adhoc, adhoc::Sources::optional));
  SKARVEL_TRY_ASSIGN(const auto targets, select_targets(chosen.config, chosen.target));
  // A probe writes a test folder on the destination: a signal must let it remove it again.
  std::optional<interrupt::Guard> guard;
  if (options.probe) {
    guard.emplace();
  }
  if (options.json) {
    printers::print_json();
  }
  bool all_passed = true;
  for (const Target* target : targets) {
    all_passed &= check_target(*target, options.probe);
    if (interrupt::requested()) {
      return interrupt::error();
    }
  }
  if (!all_passed) {
    return Error("some checks failed");
  }
  printers::say("All checks passed ✓");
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
      options.flag(cli::events_json, record.json);
      adhoc::declare(options, record.adhoc, adhoc::Sources::optional);
    },
    [](const cli::Cli& cli, const cli::Verify& options) {
      return verify(config_file(cli), options);
    });

} // namespace skarvel::commands
