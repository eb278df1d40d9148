#include "engine/backends/local/backend.hpp"

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "engine/backends/local/store.hpp"
#include "engine/paths.hpp"
#include "engine/secrets.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::local {
namespace {

// A local disk has no login and rsync writes it in the clear, so a secret there would be
// ignored — and an encryption passphrase ignored would be worse than refused. A relative
// `dest` would depend on where the program was started, and one with a ':' before its first
// '/' would make rsync log in to a host of that name.
std::optional<std::string> check_fields(const Target& t, std::string_view name) {
  for (const std::string_view field : backends::secret_fields()) {
    if (!text::trim(*secrets::field_text(t, field)).empty()) {
      return fmt::format("target '{}': the local backend has no use for {} — remove it; to "
                         "encrypt backups on a disk, use backend = \"rclone\" with host = \"\", "
                         "dest on the disk and crypt_password",
                         name, field);
    }
  }
  const std::string_view dest = t.dest;
  if (!text::trim(dest).empty() && !dest.starts_with('/') && dest != "~" &&
      !dest.starts_with("~/")) {
    return fmt::format("target '{}': dest '{}' of the local backend must be an absolute path "
                       "(like /media/usb or ~/backups)",
                       name, t.dest);
  }
  return std::nullopt;
}

} // namespace

std::string label(const Target& target) {
  Target expanded = target;
  expanded.dest = paths::expand_tilde(std::filesystem::path(target.dest)).native();
  return "local " + snapshot::snapshot_root(expanded);
}

constinit const backends::Descriptor backend{
    .backend = Backend::local,
    .spelling = "local",
    .adhoc_note = "(a disk of this machine)",
    .reach = {.needs_host = false,
              .needs_user = false,
              .logs_in = false,
              .encrypts = false,
              .slash_keeps_folder = false,
              .keeps_hard_links = true},
    .fields = {},
    .secrets = {},
    .check_fields = check_fields,
    .source_folder = snapshot::source_folder,
    .make_store = store::make_local_store,
    .label = label,
};

} // namespace skarvel::local
