/*
 * Turns a target's settings into what rclone needs to reach an S3 bucket, and checks those
 * settings. The functions share no state: each maps its arguments to text, pairs or a verdict.
 * validate looks at the bucket alone, the first part of dest, while remote and label use dest with
 * its outer slashes gone, bucket and prefix together. The connection travels apart from that path,
 * in the pairs env builds, so the secret stays out of the remote's name and the label.
 */
#include "engine/backends/s3/s3.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::s3 {
namespace {

// The result is a view into the caller's text and lives no longer than that text.
// "/backups/laptop/" gives "backups/laptop"; "/" gives "", and the empty test in the loop keeps
// front() from being read then.
std::string_view strip_slashes(std::string_view s) {
  s = text::strip_trailing_slashes(s);
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  return s;
}

std::string_view bucket_of(std::string_view dest) {
  dest = strip_slashes(dest);
  // Without a '/' find returns npos and substr takes the whole text, so "my.backups-2" is all
  // bucket, while "ab/x" gives "ab".
  return dest.substr(0, dest.find('/'));
}

bool is_url(std::string_view host) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (host.starts_with(scheme) && host.size() > scheme.size() && host[scheme.size()] != '/') {
      return true;
    }
  }
  return false;
}

} // namespace

std::string remote(const Target& target) {
  return ":s3:" + std::string(strip_slashes(target.dest));
}

std::string label(const Target& target) {
  // A host of blanks counts as empty, here as in env and validate, so the three agree on what
  // means AWS.
  const std::string_view host = text::trim(target.host);
  const std::string_view region = text::trim(target.region);
  std::string where = !host.empty()    ? std::string(host)
                      : region.empty() ? std::string("aws")
                                       : "aws " + std::string(region);
  return fmt::format("s3 {} {}", where, strip_slashes(target.dest));
}

Env env(const Target& target, std::string_view secret_key) {
  const std::string_view host = text::trim(target.host);
  const std::string_view region = text::trim(target.region);
  Env pairs;
  pairs.emplace_back("RCLONE_S3_PROVIDER", host.empty() ? "AWS" : "Other");
  pairs.emplace_back("RCLONE_S3_ENV_AUTH", "false");
  pairs.emplace_back("RCLONE_S3_ACCESS_KEY_ID", std::string(text::trim(target.user)));
  pairs.emplace_back("RCLONE_S3_SECRET_ACCESS_KEY", std::string(secret_key));
  pairs.emplace_back("RCLONE_S3_ENDPOINT", std::string(host));
  pairs.emplace_back("RCLONE_S3_REGION", std::string(region));
  return pairs;
}

Env ca_env(const std::optional<std::string>& ca_bundle, const std::optional<std::string>& ca_cert) {
  Env pairs;
  if (ca_bundle && !ca_bundle->empty()) {
    pairs.emplace_back("AWS_CA_BUNDLE", "");
    if (!ca_cert || ca_cert->empty()) {
      pairs.emplace_back("RCLONE_CA_CERT", *ca_bundle);
    }
  }
  return pairs;
}

std::vector<std::string> first_contact_args(std::vector<std::string> args) {
  args.emplace_back("--low-level-retries=1");
  return args;
}

bool not_connected(std::string_view stderr_text) {
  // "dial tcp 127.0.0.1:7480: connect: …", "dial tcp: lookup …".
  constexpr std::string_view dial = ": dial tcp";
  // A hit can be part of a file name, as in ": dial tcp.txt", so the search goes on one character
  // further until a hit is followed by ' ' or ':'.
  for (auto at = stderr_text.find(dial); at != std::string_view::npos;
       at = stderr_text.find(dial, at + 1)) {
    const std::size_t next = at + dial.size();
    if (next < stderr_text.size() && (stderr_text[next] == ' ' || stderr_text[next] == ':')) {
      return true;
    }
  }
  return false;
}

bool valid_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return false;
  }
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // front() and back() need a non-empty view, which the length test above ensures.
  return alnum(bucket.front()) && alnum(bucket.back()) &&
         std::ranges::all_of(bucket, [&](char c) { return alnum(c) || c == '.' || c == '-'; });
}

std::optional<std::string> validate(const Target& target, std::string_view name) {
  const std::string_view bucket = bucket_of(target.dest);
  if (!valid_bucket(bucket)) {
    return fmt::format("target '{}': bucket '{}' of the s3 backend must be 3 to 63 characters of "
                       "lower-case letters, digits, dots and hyphens, starting and ending with a "
                       "letter or digit (dest is bucket or bucket/prefix)",
                       name, bucket);
  }
  const std::string_view host = text::trim(target.host);
  if (!host.empty() && !is_url(host)) {
    return fmt::format("target '{}': host of the s3 backend must be the endpoint as an http:// "
                       "or https:// URL (like https://s3.eu-central-1.amazonaws.com), or empty "
                       "for AWS",
                       name);
  }
  // The region is tested untrimmed, so blanks around it are refused here although env would trim
  // them. An empty region passes.
  if (text::has_white_space_or_control(target.region) || target.region.starts_with('-')) {
    return fmt::format(
        "target '{}': region must not start with '-' or contain whitespace/control characters",
        name);
  }
  if (text::trim(target.user).empty()) {
    return fmt::format("target '{}': the s3 backend needs the access key id in user", name);
  }
  if (text::trim(target.password).empty()) {
    return fmt::format("target '{}': the s3 backend needs the secret access key in password "
                       "(a file, env: or keyring: reference)",
                       name);
  }
  return std::nullopt;
}

} // namespace skarvel::s3
