#include "engine/backends/s3/backend.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rclone/store.hpp"
#include "engine/backends/s3/s3.hpp"

namespace skarvel::s3 {
namespace {

// The endpoint, the access key id, its secret, the bucket's region; a bucket can be encrypted
// as any rclone destination can.
constexpr std::array<std::string_view, 6> fields = {"host",   "user",           "password",
                                                    "region", "crypt_password", "crypt_salt"};
constexpr std::array<std::string_view, 3> secrets = {"password", "crypt_password", "crypt_salt"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> labels = {{
    {"host", "Endpoint"},
    {"user", "Access key id"},
    {"password", "Secret access key"},
    {"dest", "Bucket/prefix"},
}};

// rclone copies every source into a folder of its own, a trailing '/' or not.
// An s3 host is an endpoint URL: the bucket names the target better.
std::string adhoc_name(std::string_view /*host*/, std::string_view dest) {
  dest.remove_prefix(std::min(dest.find_first_not_of('/'), dest.size()));
  return std::string(dest.substr(0, dest.find('/')));
}

std::optional<std::string> source_folder(std::string_view source) {
  return rclone::basename(source);
}

} // namespace

constinit const backends::Descriptor backend{
    .backend = Backend::s3,
    .spelling = "s3",
    .reach = {.needs_host = false,
              .needs_user = false,
              .logs_in = true,
              .encrypts = true,
              .slash_keeps_folder = true},
    .fields = fields,
    .secrets = secrets,
    .labels = labels,
    .check_fields = validate,
    .source_folder = source_folder,
    .make_store = store::make_rclone_store,
    .label = label,
    .adhoc_name = adhoc_name,
};

} // namespace skarvel::s3
