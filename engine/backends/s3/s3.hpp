#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"

// The S3 backend: snapshots are folders of a bucket, written by rclone's s3 backend through the
// rclone backend's store. rclone gets the connection only through its environment (the
// RCLONE_S3_* options of the on-the-fly remote ":s3:"), so no rclone configuration is needed.
namespace skarvel::s3 {

// Environment pairs added to an rclone child, in order.
using Env = std::vector<std::pair<std::string, std::string>>;

// ":s3:{dest without leading/trailing /}": the bucket (and prefix) the target's folder is in.
std::string remote(const Target& target);

// How the destination shows in headers: "s3 {endpoint} {bucket[/prefix]}", with "aws {region}"
// (or "aws") in place of the endpoint when the host is empty.
std::string label(const Target& target);

// The connection of an s3 target: provider ("AWS" without an endpoint, "Other" for any other
// server, Ceph and MinIO included), the access key id, `secret_key`, the endpoint, the region,
// and no credentials from elsewhere (env_auth off).
Env env(const Target& target, std::string_view secret_key);

// What an rclone child of an s3 target needs of the CA bundle in AWS_CA_BUNDLE (`ca_bundle`,
// its value): rclone's S3 client cannot load a bundle named there and every call fails, so the
// variable is emptied for the child and the bundle handed to rclone's own --ca-cert
// (RCLONE_CA_CERT), which trusts the same certificates; a `ca_cert` the user set already is
// theirs and kept. Nothing when no bundle is named.
Env ca_env(const std::optional<std::string>& ca_bundle, const std::optional<std::string>& ca_cert);

// rclone's S3 client repeats a request whose connection could not be made with pauses that
// double each time, as many times as rclone's low-level retries (10) for each of its own two
// attempts: an endpoint that refuses the connection or cannot be reached takes three minutes
// to fail one listing. `args` with the low-level retries down to one, for a store's first
// listing, which answers in a fraction of a second either way.
std::vector<std::string> first_contact_args(std::vector<std::string> args);

// True when rclone's stderr says no connection to the endpoint could be made (Go's "dial tcp"
// errors: refused, no route, no such host, a connect timeout): the answer of a first contact
// stands. Any other failure (an error status a busy server may send) is asked again with
// rclone's own retries.
bool not_connected(std::string_view stderr_text);

// True for a bucket name S3 accepts: 3 to 63 characters of lower-case letters, digits, dots and
// hyphens, starting and ending with a letter or digit.
bool valid_bucket(std::string_view bucket);

// The first rule the s3 fields of `target` (named `name`) break, as its message: the bucket
// name, an endpoint that is not an http(s) URL, a missing access key id or secret access key.
std::optional<std::string> validate(const Target& target, std::string_view name);

} // namespace skarvel::s3
