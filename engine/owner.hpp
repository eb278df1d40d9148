#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

// Which machine a snapshot root belongs to. The root holds a small plain file naming its owner:
// a hash of the machine id, which is what is compared, and the host name, which is only shown.
// Nothing in it is secret, and the machine id itself never leaves this machine.
namespace skarvel::owner {

// The owner file's name at the snapshot root.
inline constexpr std::string_view file_name = "skarvel-owner";

// The most of an owner file that is read: ours are far smaller.
inline constexpr std::size_t max_file_bytes = std::size_t{64} * 1024;

struct Owner {
  std::string machine; // 64 lowercase hex digits
  std::string host;
  bool operator==(const Owner&) const = default;
};

// The file's text: "machine {machine}\nhost {host}\n".
std::string render(const Owner& owner);

// The owner that `text` names; nothing when it names no machine. A host that is missing is "";
// control characters of the host are left out (it is shown on terminals).
std::optional<Owner> parse(std::string_view text);

// The line of the owner file that names `machine`, as `render` writes it.
std::string machine_line(std::string_view machine);

// The hash that stands for the machine id `id`: the SHA-256 of a prefix of our own and the id,
// so that what a destination holds cannot be matched with what other programs derive from it.
std::string hashed(std::string_view id);

// Where a machine without a machine id keeps the random id that stands in for it: the folder
// of the history of the configuration in use. Unset, the cache folder is used.
void set_folder(std::optional<std::filesystem::path> folder);

// This machine: the hash of /etc/machine-id, or on a machine without one the hash of a random id
// made once and kept as "skarvel-machine-id" (0600) in the folder of `set_folder`, and the host
// name. Errors: the id could neither be read nor made.
Result<Owner> this_machine();

// The same with the machine id read from `machine_id` and the stand-in kept in `folder`.
Result<Owner> this_machine(const std::filesystem::path& machine_id,
                           const std::optional<std::filesystem::path>& folder);

// The refusal of a write into `root` (as shown) of target `name` when `found` is not this
// machine: "target '{name}': {root} holds the snapshots of '{host}' — …".
Error foreign(std::string_view name, std::string_view root, const Owner& found);

} // namespace skarvel::owner
