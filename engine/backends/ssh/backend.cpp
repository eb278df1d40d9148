/*
 * Describes the ssh backend to the registry as one constant table: its fields, what it can do and
 * the functions to call for it. The label and the refusal of encryption settings are written here;
 * the other functions it points to come from the ssh, store and snapshot code.
 */
#include "engine/backends/ssh/backend.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "engine/backends/ssh/ssh.hpp"
#include "engine/backends/ssh/store.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::ssh {
namespace {

constexpr std::array<std::string_view, 7> fields = {
    "host", "user", "port", "key", "password", "strict_host_key", "ssh_multiplex"};
constexpr std::array<std::string_view, 1> secrets = {"password"};

// rsync writes the snapshots as they are: a passphrase here would protect nothing.
std::optional<std::string> refuse_encryption(const Target& target, std::string_view name) {
  // A passphrase of blanks counts as none, so such a target passes.
  if (!text::trim(target.crypt_password).empty()) {
    return fmt::format("target '{}': destination encryption needs the rclone or ftp backend — "
                       "the ssh/rsync backend can't encrypt at rest",
                       name);
  }
  return std::nullopt;
}

} // namespace

std::string label(const Target& target) { return target.ssh_dest(); }

// constinit requires the table to be filled in at compile time, so its initializer can hold
// constants such as the arrays above and function addresses, but nothing computed at start-up.
constinit const backends::Descriptor backend{
    .backend = Backend::ssh,
    .spelling = "ssh",
    .adhoc_note = "(default)",
    .reach = {.needs_host = true,
              .needs_user = true,
              .logs_in = true,
              .encrypts = false,
              .slash_keeps_folder = false,
              .keeps_hard_links = true},
    .fields = fields,
    .secrets = secrets,
    .check_fields = refuse_encryption,
    .source_folder = snapshot::source_folder,
    .make_store = store::make_ssh_store,
    .label = label,
    .helper_answer = askpass_answer,
};

} // namespace skarvel::ssh
