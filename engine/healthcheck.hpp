#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/process.hpp"

namespace skarvel::healthcheck {

// The URL to ping: the trimmed URL on success; on failure the trimmed URL without its trailing
// slashes plus "/fail". Nothing when the URL is empty or blank.
std::optional<std::string> ping_url(std::string_view url, bool success);

// The URL of the ping that a backup starts (the healthchecks convention, from which such a
// service measures how long the job took): the trimmed URL without its trailing slashes plus
// "/start". Nothing when the URL is empty or blank.
std::optional<std::string> start_url(std::string_view url);

// The URL as it may be shown and recorded: such a URL carries the check's secret (its uuid or
// ping key, "https://hc-ping.com/{uuid}") in its path, so only "{scheme}://{host}[:{port}]" is
// kept, followed by "/…" when anything came after it (path, query, fragment). Login details in
// the URL ("user:pw@") are left out too; "…" for a text without "://".
std::string shown_url(std::string_view url);

// The most a failure ping carries, in bytes.
inline constexpr std::size_t max_body = std::size_t{10} * 1024;

// The body of a failure ping: `detail` (the history's) and a newline, then, after a blank line,
// the last lines of the tool's output, one per line. Within `max_body`: the oldest lines of the
// output go first, then the end of `detail` (cut on a character boundary).
std::string failure_body(std::string_view detail, const std::vector<std::string>& output);

// A curl config text that sets `url`: `url = "…"` and a newline, with backslash, double
// quote, tab, newline, carriage return and vertical tab escaped as curl's config syntax reads
// them, so the URL arrives byte for byte and cannot add options of its own.
std::string curl_config(std::string_view url);

// The dead man's switch ping after a backup: runs `curl -fsS -m 10 --retry 2 -K -` and gives it
// the URL on standard input, since the URL is a capability and arguments are visible to every
// local user. A non-empty `body` is POSTed as text/plain, given on standard input too (a
// failure's reason may name private paths). Never fails the caller; what went wrong is the
// result, for a warning: "health check {shown_url} answered {status}" when the service did not
// answer 2xx, "health check {shown_url} did not answer: {curl's reason}" when no answer came
// (refused, or nothing within 10 s and two retries), "health check {shown_url} not sent: {why}"
// when curl could not run. Nothing for a 2xx answer or an empty URL.
std::optional<std::string> ping(std::string_view url, bool success,
                                const process::Runner& runner = process::default_runner(),
                                std::string_view body = {});

// The ping at a backup's start, to `start_url`, with the results of `ping`.
std::optional<std::string> start(std::string_view url,
                                 const process::Runner& runner = process::default_runner());

} // namespace skarvel::healthcheck
