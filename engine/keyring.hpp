#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace skarvel::keyring {

// The service every entry of this program is stored under.
inline constexpr std::string_view service_name = "skarvel";

// An addressed keyring entry: the item whose attributes `service` and `username` hold these
// two texts. Obtained from `Client::open`, which has checked that both can be sent.
struct Entry {
  std::string service;
  std::string account;
};

// A keyring: open an entry, read its secret (nothing when there is no such entry, an error for
// every other failure), write its secret (create or replace). Errors carry a reason text for
// the user. The Secret Service client is the real one; tests may stand in another.
class Client {
public:
  virtual ~Client() = default;

  // Checks that the service and account can address an entry (non-empty UTF-8 without NUL).
  virtual Result<Entry> open(std::string_view service, std::string_view account);
  // The entry's secret; nothing when no such entry exists.
  virtual Result<std::optional<std::string>> read(const Entry& entry) = 0;
  // Stores the secret, creating the entry or replacing the secret of every matching item.
  virtual Result<void> write(const Entry& entry, std::string_view secret) = 0;
};

// The freedesktop Secret Service on the session bus. Set up on its first access; a failed
// set-up is remembered and every later access fails with the same reason. Never starts a bus:
// without DBUS_SESSION_BUS_ADDRESS every access fails at once. Each D-Bus exchange is given up
// after `timeout`. Items are matched by `service` and `username` only (whatever schema created
// them) and created in the default collection with the label "skarvel {account}".
std::unique_ptr<Client>
make_secret_service(std::chrono::milliseconds timeout = std::chrono::seconds(25));

// The client this process uses: the Secret Service one unless a `ScopedClient` stands in.
Client& client();

// Makes `client()` return `stand_in` for its lifetime (tests only); restores the previous one.
class ScopedClient {
public:
  explicit ScopedClient(Client& stand_in);
  ~ScopedClient();
  ScopedClient(const ScopedClient&) = delete;
  ScopedClient& operator=(const ScopedClient&) = delete;

private:
  Client* m_previous;
};

} // namespace skarvel::keyring
