#include "engine/backends/rclone/backend.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "engine/backends/rclone/features_cache.hpp"
#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rclone/store.hpp"

namespace skarvel::rclone {
namespace {

// A password is taken (it logs in), though only an FTP server reads one.
constexpr std::array<std::string_view, 4> fields = {"host", "password", "crypt_password",
                                                    "crypt_salt"};
constexpr std::array<std::string_view, 6> ftp_fields = {"host",     "user",           "port",
                                                        "password", "crypt_password", "crypt_salt"};
constexpr std::array<std::string_view, 3> secrets = {"password", "crypt_password", "crypt_salt"};
// The host of an rclone target is the name of a remote of rclone's configuration.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> labels = {{
    {"host", "Remote"},
}};

// rclone reads a root with a '/' before its first ':' as a local path: a remote name holding
// one would put the snapshots in a folder relative to wherever the program was started.
std::optional<std::string> check_remote_name(const Target& target, std::string_view name) {
  if (target.host.find('/') != std::string::npos) {
    return fmt::format("target '{}': host of the rclone backend is the name of an rclone remote "
                       "and must not contain '/'",
                       name);
  }
  return std::nullopt;
}

// rclone copies every source into a folder of its own, a trailing '/' or not.
std::optional<std::string> source_folder(std::string_view source) { return basename(source); }

} // namespace

std::string label(const Target& target) {
  if (target.backend == Backend::ftp) {
    return fmt::format("ftp {}@{}:{}", target.user, target.host, target.dest);
  }
  return "rclone " + base(target);
}

constinit const backends::Descriptor backend{
    .backend = Backend::rclone,
    .spelling = "rclone",
    .reach = {.needs_host = false,
              .needs_user = false,
              .logs_in = true,
              .encrypts = true,
              .slash_keeps_folder = true},
    .fields = fields,
    .secrets = secrets,
    .labels = labels,
    .check_connection = check_remote_name,
    .source_folder = source_folder,
    .make_store = store::make_rclone_store,
    .label = label,
    .set_cache_folder = features_cache::set_folder,
};

constinit const backends::Descriptor ftp_backend{
    .backend = Backend::ftp,
    .spelling = "ftp",
    .reach = {.needs_host = true,
              .needs_user = false,
              .logs_in = true,
              .encrypts = true,
              .slash_keeps_folder = true},
    .fields = ftp_fields,
    .secrets = secrets,
    .source_folder = source_folder,
    .make_store = store::make_rclone_store,
    .label = label,
    .set_cache_folder = features_cache::set_folder,
};

} // namespace skarvel::rclone
