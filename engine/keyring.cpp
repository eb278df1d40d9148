#include "engine/keyring.hpp"

#include <dlfcn.h>

#include <cstring>
#include <iterator>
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

// The calls of this file into libsecret and GLib, looked up when the keyring is first used:
// the library and the GLib stack under it are loaded only by a command that reaches the
// keyring, and every other run starts without them (about 3 MiB less resident memory and a
// few milliseconds less per start). The types come from the headers, so each call is checked
// as if it were linked.
#define SKARVEL_SECRET_CALLS(X)                                                                    \
  X(secret_service_get)                                                                            \
  X(secret_service_get_finish)                                                                     \
  X(secret_service_search)                                                                         \
  X(secret_service_search_finish)                                                                  \
  X(secret_service_store)                                                                          \
  X(secret_service_store_finish)                                                                   \
  X(secret_item_get_locked)                                                                        \
  X(secret_item_get_secret)                                                                        \
  X(secret_item_set_secret)                                                                        \
  X(secret_item_set_secret_finish)                                                                 \
  X(secret_value_new)                                                                              \
  X(secret_value_get)                                                                              \
  X(secret_value_unref)                                                                            \
  X(g_error_free)                                                                                  \
  X(g_object_ref)                                                                                  \
  X(g_object_unref)                                                                                \
  X(g_list_free_full)                                                                              \
  X(g_hash_table_new)                                                                              \
  X(g_hash_table_insert)                                                                           \
  X(g_hash_table_unref)                                                                            \
  X(g_str_hash)                                                                                    \
  X(g_str_equal)                                                                                   \
  X(g_main_context_new)                                                                            \
  X(g_main_context_unref)                                                                          \
  X(g_main_context_push_thread_default)                                                            \
  X(g_main_context_pop_thread_default)                                                             \
  X(g_main_context_iteration)                                                                      \
  X(g_cancellable_new)                                                                             \
  X(g_cancellable_cancel)                                                                          \
  X(g_timeout_source_new)                                                                          \
  X(g_source_set_callback)                                                                         \
  X(g_source_attach)                                                                               \
  X(g_source_destroy)                                                                              \
  X(g_source_unref)

struct Calls {
  decltype(&::secret_service_get) secret_service_get = nullptr;
  decltype(&::secret_service_get_finish) secret_service_get_finish = nullptr;
  decltype(&::secret_service_search) secret_service_search = nullptr;
  decltype(&::secret_service_search_finish) secret_service_search_finish = nullptr;
  decltype(&::secret_service_store) secret_service_store = nullptr;
  decltype(&::secret_service_store_finish) secret_service_store_finish = nullptr;
  decltype(&::secret_item_get_locked) secret_item_get_locked = nullptr;
  decltype(&::secret_item_get_secret) secret_item_get_secret = nullptr;
  decltype(&::secret_item_set_secret) secret_item_set_secret = nullptr;
  decltype(&::secret_item_set_secret_finish) secret_item_set_secret_finish = nullptr;
  decltype(&::secret_value_new) secret_value_new = nullptr;
  decltype(&::secret_value_get) secret_value_get = nullptr;
  decltype(&::secret_value_unref) secret_value_unref = nullptr;
  decltype(&::g_error_free) g_error_free = nullptr;
  decltype(&::g_object_ref) g_object_ref = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_list_free_full) g_list_free_full = nullptr;
  decltype(&::g_hash_table_new) g_hash_table_new = nullptr;
  decltype(&::g_hash_table_insert) g_hash_table_insert = nullptr;
  decltype(&::g_hash_table_unref) g_hash_table_unref = nullptr;
  decltype(&::g_str_hash) g_str_hash = nullptr;
  decltype(&::g_str_equal) g_str_equal = nullptr;
  decltype(&::g_main_context_new) g_main_context_new = nullptr;
  decltype(&::g_main_context_unref) g_main_context_unref = nullptr;
  decltype(&::g_main_context_push_thread_default) g_main_context_push_thread_default = nullptr;
  decltype(&::g_main_context_pop_thread_default) g_main_context_pop_thread_default = nullptr;
  decltype(&::g_main_context_iteration) g_main_context_iteration = nullptr;
  decltype(&::g_cancellable_new) g_cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) g_cancellable_cancel = nullptr;
  decltype(&::g_timeout_source_new) g_timeout_source_new = nullptr;
  decltype(&::g_source_set_callback) g_source_set_callback = nullptr;
  decltype(&::g_source_attach) g_source_attach = nullptr;
  decltype(&::g_source_destroy) g_source_destroy = nullptr;
  decltype(&::g_source_unref) g_source_unref = nullptr;
};

// One member per listed call: a member left out of the list would never be looked up.
#define SKARVEL_SECRET_NAME(name) #name,
constexpr const char* listed[] = {SKARVEL_SECRET_CALLS(SKARVEL_SECRET_NAME)};
#undef SKARVEL_SECRET_NAME
static_assert(sizeof(Calls) == std::size(listed) * sizeof(void*));

// The library's soname, as the runtime package installs it.
constexpr const char* library = "libsecret-1.so.0";

Calls& calls() {
  static Calls table;
  return table;
}

// Loads the library once; a failure is kept and repeated.
Result<void> load() {
  static const Result<void> loaded = []() -> Result<void> {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return Error(why != nullptr ? why : "unknown failure")
          .context("could not load {} (install libsecret)", library);
    }
    Calls& table = calls();
#define SKARVEL_SECRET_RESOLVE(name)                                                               \
  table.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                        \
  if (table.name == nullptr) {                                                                     \
    return Error::make("{} has no {}", library, #name);                                            \
  }
    SKARVEL_SECRET_CALLS(SKARVEL_SECRET_RESOLVE)
#undef SKARVEL_SECRET_RESOLVE
    return {};
  }();
  return loaded;
}

// The calls, once `load` succeeded: every path into GLib below passes through the client's
// set-up, which loads the library first.
const Calls& api() { return calls(); }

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
    api().g_error_free(error);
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
  // In parentheses: GLib also defines g_object_ref as a macro.
  pending->result = static_cast<GAsyncResult*>((api().g_object_ref)(result));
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
      api().g_object_unref(m_service);
    }
    if (m_context != nullptr) {
      api().g_main_context_unref(m_context);
    }
  }

  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  // The items matching `attributes` (null when there are none); the caller frees the list.
  Result<GList*> search(SecretService* service, GHashTable* attributes, SecretSearchFlags flags) {
    GList* items = nullptr;
    auto searched = call(
        [&](GCancellable* cancellable, Pending* pending) {
          api().secret_service_search(service, schema(), attributes, flags, cancellable, on_ready,
                                      pending);
        },
        [&](GAsyncResult* result, GError** error) {
          items = api().secret_service_search_finish(service, result, error);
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
    api().g_hash_table_unref(attributes);
    SKARVEL_TRY_ASSIGN(GList * items, std::move(searched));
    if (items == nullptr) {
      return std::optional<std::string>();
    }
    auto* item = static_cast<SecretItem*>(items->data);
    Result<std::optional<std::string>> outcome = secret_of(item);
    api().g_list_free_full(items, api().g_object_unref);
    return outcome;
  }

  Result<void> write(const Entry& entry, std::string_view secret) override {
    SKARVEL_TRY_ASSIGN(SecretService * service, connect());
    GHashTable* attributes = attributes_of(entry);
    auto searched =
        search(service, attributes,
               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    if (!searched) {
      api().g_hash_table_unref(attributes);
      return std::move(searched).error();
    }
    GList* items = *searched;
    SecretValue* value =
        api().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Result<void> outcome{std::in_place};
    if (items == nullptr) {
      const std::string label = fmt::format("skarvel {}", entry.account);
      outcome = call(
          [&](GCancellable* cancellable, Pending* pending) {
            api().secret_service_store(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value, cancellable, on_ready, pending);
          },
          [&](GAsyncResult* result, GError** error) {
            return api().secret_service_store_finish(service, result, error) != FALSE;
          });
    } else {
      // Every matching item gets the new secret, so a later read cannot come back with an
      // older one, whichever of them the keyring lists first.
      for (GList* it = items; it != nullptr && outcome; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        if (api().secret_item_get_locked(item) != FALSE) {
          outcome = Error("the keyring is locked");
          break;
        }
        outcome = call(
            [&](GCancellable* cancellable, Pending* pending) {
              api().secret_item_set_secret(item, value, cancellable, on_ready, pending);
            },
            [&](GAsyncResult* result, GError** error) {
              return api().secret_item_set_secret_finish(item, result, error) != FALSE;
            });
      }
      api().g_list_free_full(items, api().g_object_unref);
    }
    api().secret_value_unref(value);
    api().g_hash_table_unref(attributes);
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
    SKARVEL_TRY(load());
    m_context = api().g_main_context_new();
    SecretService* service = nullptr;
    SKARVEL_TRY(call(
        [&](GCancellable* cancellable, Pending* pending) {
          api().secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancellable, on_ready, pending);
        },
        [&](GAsyncResult* result, GError** error) {
          service = api().secret_service_get_finish(result, error);
          return service != nullptr;
        }));
    m_service = service;
    return service;
  }

  // Runs one asynchronous libsecret operation on the private main context: `start` begins it,
  // `finish` collects it. An operation that does not answer in time is cancelled; one that
  // does not even finish after that is abandoned.
  template <typename Start, typename Finish> Result<void> call(Start&& start, Finish&& finish) {
    api().g_main_context_push_thread_default(m_context);
    GCancellable* cancellable = api().g_cancellable_new();
    auto* pending = new Pending;
    start(cancellable, pending);

    bool expired = false;
    GSource* timer = api().g_timeout_source_new(static_cast<guint>(m_timeout.count()));
    api().g_source_set_callback(timer, on_timeout, &expired, nullptr);
    api().g_source_attach(timer, m_context);
    while (pending->result == nullptr && !expired) {
      api().g_main_context_iteration(m_context, TRUE);
    }
    api().g_source_destroy(timer);
    api().g_source_unref(timer);

    bool grace_over = false;
    if (pending->result == nullptr) {
      api().g_cancellable_cancel(cancellable);
      GSource* grace = api().g_timeout_source_new(2000);
      api().g_source_set_callback(grace, on_timeout, &grace_over, nullptr);
      api().g_source_attach(grace, m_context);
      while (pending->result == nullptr && !grace_over) {
        api().g_main_context_iteration(m_context, TRUE);
      }
      api().g_source_destroy(grace);
      api().g_source_unref(grace);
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
          api().g_error_free(error);
        }
        outcome = ok ? Result<void>(std::in_place) : Result<void>(timeout_error());
      } else if (!ok) {
        outcome = Error(take_message(error));
      } else if (error != nullptr) {
        api().g_error_free(error);
      }
      api().g_object_unref(pending->result);
      delete pending;
    }
    api().g_object_unref(cancellable);
    api().g_main_context_pop_thread_default(m_context);
    return outcome;
  }

  Error timeout_error() const {
    return Error::make("the keyring did not answer within {} ms", m_timeout.count());
  }

  static GHashTable* attributes_of(const Entry& entry) {
    GHashTable* attributes = api().g_hash_table_new(api().g_str_hash, api().g_str_equal);
    api().g_hash_table_insert(attributes, const_cast<char*>("service"),
                              const_cast<char*>(entry.service.c_str()));
    api().g_hash_table_insert(attributes, const_cast<char*>("username"),
                              const_cast<char*>(entry.account.c_str()));
    return attributes;
  }

  static Result<std::optional<std::string>> secret_of(SecretItem* item) {
    if (api().secret_item_get_locked(item) != FALSE) {
      return Error("the keyring is locked");
    }
    SecretValue* value = api().secret_item_get_secret(item);
    if (value == nullptr) {
      return Error("the keyring did not hand out the secret");
    }
    gsize length = 0;
    const gchar* bytes = api().secret_value_get(value, &length);
    std::string secret(bytes, length);
    api().secret_value_unref(value);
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
