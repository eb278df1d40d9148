#include "tests/support/keyring.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/process.hpp"

namespace skarvel::test {

bool keyring_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    return false;
  }
  // A lookup of an entry that cannot exist answers 1 (not found) from a working service; a
  // missing service or bus gives an error text as well.
  process::Command command;
  command.argv = {"secret-tool", "lookup",   "service",
                  "skarvel",     "username", "skarvel-test/probe-" + std::to_string(::getpid())};
  auto exit = process::run(command);
  return exit && (exit->code == 0 || exit->code == 1) && exit->err.empty();
}

// The process id separates parallel test programs, and the counter separates calls that see the
// same clock value.
std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}-{}-{}-{}", prefix, ::getpid(), now, counter++);
}

bool secret_tool_store(const std::string& account, const std::string& secret) {
  process::Command command;
  command.argv = {"secret-tool", "store", "--label=planted", "service", "skarvel",
                  "username",    account};
  command.in = process::In::data;
  // The secret is passed as input data, so it does not appear in the argument list.
  command.input = secret;
  auto exit = process::run(command);
  return exit && exit->success();
}

std::optional<std::string> secret_tool_lookup(const std::string& account) {
  process::Command command;
  command.argv = {"secret-tool", "lookup", "service", "skarvel", "username", account};
  auto exit = process::run(command);
  // A missing entry and a failed tool both give `nullopt`.
  if (!exit || !exit->success()) {
    return std::nullopt;
  }
  return exit->out;
}

Result<std::optional<std::string>> FakeKeyring::read(const keyring::Entry& entry) {
  const auto found = entries.find(entry.account);
  if (found == entries.end()) {
    return std::optional<std::string>();
  }
  // Changes only the returned copy; the stored secret stays as written.
  if (alter_reads.contains(entry.account)) {
    return std::optional<std::string>(found->second + "-changed");
  }
  return std::optional<std::string>(found->second);
}

Result<void> FakeKeyring::write(const keyring::Entry& entry, std::string_view secret) {
  // Refused before the map is touched, so an earlier secret survives.
  if (refuse_writes.contains(entry.account)) {
    return Error("write refused by the test keyring");
  }
  entries[entry.account] = std::string(secret);
  return {};
}

} // namespace skarvel::test
