#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/keyring.hpp"

namespace skarvel::test {

// True when a session bus is announced (DBUS_SESSION_BUS_ADDRESS set) and `secret-tool` can
// reach a Secret Service on it; tests that need the real keyring require this.
bool keyring_available();

// A name no earlier run has used, so tests against the shared keyring never see old entries.
std::string unique_name(std::string_view prefix);

// Plants an entry with only the attributes service=skarvel and username=account, the way
// another tool would, with `secret` given on stdin. False when secret-tool failed.
bool secret_tool_store(const std::string& account, const std::string& secret);

// The entry's secret as secret-tool reads it; nothing when there is none.
std::optional<std::string> secret_tool_lookup(const std::string& account);

// An in-memory keyring for the cases the real one cannot be made to show: a write that is
// refused, or an entry that reads back different from what was written.
class FakeKeyring final : public keyring::Client {
public:
  Result<std::optional<std::string>> read(const keyring::Entry& entry) override;
  Result<void> write(const keyring::Entry& entry, std::string_view secret) override;

  // Entries by account.
  std::map<std::string, std::string> entries;
  // Accounts whose write is refused with the reason "write refused by the test keyring".
  std::set<std::string> refuse_writes;
  // Accounts whose stored secret reads back with "-changed" appended.
  std::set<std::string> alter_reads;
};

} // namespace skarvel::test
