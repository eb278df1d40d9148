#include "engine/keyring.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::keyring {

Result<Entry> Client::open(std::string_view service, std::string_view account) {
  for (const auto& [what, value] : {std::pair{"service", service}, std::pair{"account", account}}) {
    if (value.empty()) {
      return Error::make("the {} is empty", what);
    }
    // D-Bus strings must be valid UTF-8 without NUL; GLib would abort on anything else.
    if (value.find('\0') != std::string_view::npos) {
      return Error::make("the {} contains a NUL character", what);
    }
    if (!text::is_valid_utf8(value)) {
      return Error::make("the {} is not valid UTF-8", what);
    }
  }
  return Entry{std::string(service), std::string(account)};
}

namespace {

// Items are matched on these two attributes alone: an item another tool created with just
// `service` and `username` must be found, so the schema name is not part of the search.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "org.skarvel.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &value;
}

std::string take_message(GError* error) {
  std::string message =
      error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) {
    g_error_free(error);
  }
  return message;
}

// Where an asynchronous libsecret call reports back. Heap-allocated: when a call is given up
// (it never answered, even after being cancelled) the callback may still fire later, and it
// then frees this itself.
struct Pending {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void on_ready(GObject* /*source*/, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (pending->abandoned) {
    delete pending;
    return;
  }
  pending->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

class SecretServiceClient final : public Client {
public:
  explicit SecretServiceClient(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

  ~SecretServiceClient() override {
    if (m_service != nullptr) {
      g_object_unref(m_service);
    }
    if (m_context != nullptr) {
      g_main_context_unref(m_context);
    }
  }

  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The items matching `attributes` (null when there are none); the caller frees the list.
  Result<GList*> search(SecretService* service, GHashTable* attributes, SecretSearchFlags flags) {
    GList* items = nullptr;
    auto searched = call(
        [&](GCancellable* cancellable, Pending* pending) {
          secret_service_search(service, schema(), attributes, flags, cancellable, on_ready,
                                pending);
        },
        [&](GAsyncResult* result, GError** error) {
          items = secret_service_search_finish(service, result, error);
          return *error == nullptr;
        });
    if (!searched) {
      return std::move(searched).error();
    }
    return items;
  }

  Result<std::optional<std::string>> read(const Entry& entry) override {
    SKARVEL_TRY_ASSIGN(SecretService * service, connect());
    GHashTable* attributes = attributes_of(entry);
    auto searched =
        search(service, attributes,
               static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    g_hash_table_unref(attributes);
    SKARVEL_TRY_ASSIGN(GList * items, std::move(searched));
    if (items == nullptr) {
      return std::optional<std::string>();
    }
    auto* item = static_cast<SecretItem*>(items->data);
    Result<std::optional<std::string>> outcome = secret_of(item);
    g_list_free_full(items, g_object_unref);
    return outcome;
  }

  Result<void> write(const Entry& entry, std::string_view secret) override {
    SKARVEL_TRY_ASSIGN(SecretService * service, connect());
    GHashTable* attributes = attributes_of(entry);
    auto searched =
        search(service, attributes,
               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    if (!searched) {
      g_hash_table_unref(attributes);
      return std::move(searched).error();
    }
    GList* items = *searched;
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Result<void> outcome{std::in_place};
    if (items == nullptr) {
      const std::string label = fmt::format("skarvel {}", entry.account);
      outcome = call(
          [&](GCancellable* cancellable, Pending* pending) {
            secret_service_store(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value, cancellable, on_ready, pending);
          },
          [&](GAsyncResult* result, GError** error) {
            return secret_service_store_finish(service, result, error) != FALSE;
          });
    } else {
      // Every matching item gets the new secret, so a later read cannot come back with an
      // older one, whichever of them the keyring lists first.
      for (GList* it = items; it != nullptr && outcome; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        if (secret_item_get_locked(item) != FALSE) {
          outcome = Error("the keyring is locked");
          break;
        }
        outcome = call(
            [&](GCancellable* cancellable, Pending* pending) {
              secret_item_set_secret(item, value, cancellable, on_ready, pending);
            },
            [&](GAsyncResult* result, GError** error) {
              return secret_item_set_secret_finish(item, result, error) != FALSE;
            });
      }
      g_list_free_full(items, g_object_unref);
    }
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    return outcome;
  }

private:
  // The service proxy, set up on the first access only; a failure is kept and repeated.
  Result<SecretService*> connect() {
    if (m_setup) {
      return *m_setup;
    }
    m_setup = set_up();
    return *m_setup;
  }

  Result<SecretService*> set_up() {
    // GLib would try to autolaunch a bus of its own without this variable; under cron there
    // is no session bus to find, so give up before touching GLib at all.
    if (!paths::env_value("DBUS_SESSION_BUS_ADDRESS")) {
      return Error("no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set");
    }
    m_context = g_main_context_new();
    SecretService* service = nullptr;
    SKARVEL_TRY(call(
        [&](GCancellable* cancellable, Pending* pending) {
          secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, on_ready, pending);
        },
        [&](GAsyncResult* result, GError** error) {
          service = secret_service_get_finish(result, error);
          return service != nullptr;
        }));
    m_service = service;
    return service;
  }

  // Runs one asynchronous libsecret operation on the private main context: `start` begins it,
  // `finish` collects it. An operation that does not answer in time is cancelled; one that
  // does not even finish after that is abandoned.
  template <typename Start, typename Finish> Result<void> call(Start&& start, Finish&& finish) {
    g_main_context_push_thread_default(m_context);
    GCancellable* cancellable = g_cancellable_new();
    auto* pending = new Pending;
    start(cancellable, pending);

    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(m_timeout.count()));
    g_source_set_callback(timer, on_timeout, &expired, nullptr);
    g_source_attach(timer, m_context);
    while (pending->result == nullptr && !expired) {
      g_main_context_iteration(m_context, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);

    bool grace_over = false;
    if (pending->result == nullptr) {
      g_cancellable_cancel(cancellable);
      GSource* grace = g_timeout_source_new(2000);
      g_source_set_callback(grace, on_timeout, &grace_over, nullptr);
      g_source_attach(grace, m_context);
      while (pending->result == nullptr && !grace_over) {
        g_main_context_iteration(m_context, TRUE);
      }
      g_source_destroy(grace);
      g_source_unref(grace);
    }

    Result<void> outcome{std::in_place};
    if (pending->result == nullptr) {
      pending->abandoned = true;
      outcome = timeout_error();
    } else {
      GError* error = nullptr;
      const bool ok = finish(pending->result, &error);
      if (expired) {
        if (error != nullptr) {
          g_error_free(error);
        }
        outcome = ok ? Result<void>(std::in_place) : Result<void>(timeout_error());
      } else if (!ok) {
        outcome = Error(take_message(error));
      } else if (error != nullptr) {
        g_error_free(error);
      }
      g_object_unref(pending->result);
      delete pending;
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(m_context);
    return outcome;
  }

  Error timeout_error() const {
    return Error::make("the keyring did not answer within {} ms", m_timeout.count());
  }

  static GHashTable* attributes_of(const Entry& entry) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("username"),
                        const_cast<char*>(entry.account.c_str()));
    return attributes;
  }

  static Result<std::optional<std::string>> secret_of(SecretItem* item) {
    if (secret_item_get_locked(item) != FALSE) {
      return Error("the keyring is locked");
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      return Error("the keyring did not hand out the secret");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    if (!text::is_valid_utf8(secret)) {
      return Error("the keyring entry does not hold text");
    }
    return std::optional<std::string>(std::move(secret));
  }

  std::chrono::milliseconds m_timeout;
  std::optional<Result<SecretService*>> m_setup;
  GMainContext* m_context = nullptr;
  SecretService* m_service = nullptr;
};

Client*& stand_in() {
  static Client* current = nullptr;
  return current;
}

} // namespace

std::unique_ptr<Client> make_secret_service(std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceClient>(timeout);
}

Client& client() {
  if (Client* current = stand_in(); current != nullptr) {
    return *current;
  }
  // Never destroyed: tearing down GLib objects during exit, with its worker thread still
  // about, buys nothing.
  static Client* const real = make_secret_service().release();
  return *real;
}

ScopedClient::ScopedClient(Client& replacement) : m_previous(stand_in()) {
  stand_in() = &replacement;
}

ScopedClient::~ScopedClient() { stand_in() = m_previous; }

} // namespace skarvel::keyring
