#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/config.hpp"
#include "engine/events.hpp"
#include "engine/process.hpp"

namespace skarvel::store {
class Store;
} // namespace skarvel::store

// The backends: what each destination is called in the file, which fields of a target it
// reads, its rules, its store. Each backend's folder defines its descriptor; the registry is the
// one list of them, and everything outside the folders that differs by backend asks it.
namespace skarvel::backends {

// A rule of a backend over a target: the message of the first part it breaks, or nothing.
// `name` is the target's trimmed name, as the messages spell it.
using Rule = std::optional<std::string> (*)(const Target& target, std::string_view name);

// The keys of the target fields every backend reads, in file order.
inline constexpr std::array<std::string_view, 9> common_fields = {
    "name", "backend", "dest", "sources", "exclude", "vpn", "healthcheck", "bwlimit", "retention"};

struct Descriptor {
  Backend backend = Backend::ssh;
  // Its spelling in the file and on the command line ("ssh").
  std::string_view spelling;
  // What `--backend`'s help says after the spelling ("(default)"), or nothing.
  std::string_view adhoc_note;
  Reach reach;
  // The keys of the target's connection and secret fields it reads (beyond `common_fields`), in
  // file order, and those of them that hold secret references.
  std::span<const std::string_view> fields;
  std::span<const std::string_view> secrets;
  // What a form calls those of its fields that the common name would mislead about (an s3
  // "host" is its endpoint): key and label.
  std::span<const std::pair<std::string_view, std::string_view>> labels;
  // Its rule over the connection fields, checked right after the host's common rule; its rule
  // over the rest, checked after the common rules of the fields and before those of encryption
  // and sources. Null when it has none.
  Rule check_connection = nullptr;
  Rule check_fields = nullptr;
  // The folder `source` lands in inside a snapshot; nothing when it has no last component of
  // its own.
  std::optional<std::string> (*source_folder)(std::string_view source) = nullptr;
  // The store of one of its targets (nothing resolved yet), and how the store names the place
  // it writes to (`Store::label`), without resolving anything.
  std::unique_ptr<store::Store> (*make_store)(const Target& target, const process::Runner& runner,
                                              events::Sink& sink) = nullptr;
  std::string (*label)(const Target& target) = nullptr;
  // What an ad-hoc target of this backend is named after when no --name is given (the host
  // otherwise): from its host and `dest`. Null for the host.
  std::string (*adhoc_name)(std::string_view host, std::string_view dest) = nullptr;
  // When this process was started as a helper of the backend's tool (ssh asking for a
  // password): what to print before exiting; nothing otherwise. Null when it has no helper.
  std::optional<std::string> (*helper_answer)() = nullptr;
  // Where the backend may keep what it learns about its destinations between runs (beside the
  // configuration's history). Null when it keeps nothing.
  void (*set_cache_folder)(std::optional<std::filesystem::path> folder) = nullptr;

  // True when `field` is one of `secrets`.
  bool holds_secret(std::string_view field) const;
};

// Every backend, in the order messages and help list them.
std::span<const Descriptor* const> all();

// The descriptor of `backend`.
const Descriptor& of(Backend backend);

// The backend a file spelling names (lower case, exactly), or null.
const Descriptor* find(std::string_view spelling);

// The keys of every field that holds a secret reference in some backend, in file order
// ("password", "crypt_password", "crypt_salt").
std::span<const std::string_view> secret_fields();

// Whether `spelled` writes each backend's `adhoc_note` after its spelling.
enum class Notes { without, with };

// The spellings of the backends `pick` accepts, joined as a list is written in a message:
// "ssh, rclone, ftp or local" (`last` between the last two, `separator` between the others), or
// with `separator` between all of them when `last` is empty ("ssh/ftp").
std::string spelled(bool (*pick)(const Descriptor&), std::string_view separator,
                    std::string_view last = {}, Notes notes = Notes::without);

// The answer of a backend helper this process was started as (see `Descriptor::helper_answer`).
std::optional<std::string> helper_answer();

// Tells every backend where it may keep its caches (see `Descriptor::set_cache_folder`).
void set_cache_folder(const std::filesystem::path& folder);

} // namespace skarvel::backends
