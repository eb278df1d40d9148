#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/process.hpp"

namespace skarvel::healthcheck {

// The URL to ping: the trimmed URL on success; on failure the trimmed URL without its trailing
// slashes plus "/fail". Nothing when the URL is empty or blank.
std::optional<std::string> ping_url(std::string_view url, bool success);

// A curl config text that sets `url`: `url = "…"` and a newline, with backslash, double
// quote, tab, newline, carriage return and vertical tab escaped as curl's config syntax reads
// them, so the URL arrives byte for byte and cannot add options of its own.
std::string curl_config(std::string_view url);

// The dead man's switch ping after a backup: runs `curl -fsS -m 10 --retry 2 -K -` and gives it
// the URL on standard input, since the URL is a capability and arguments are visible to every
// local user. Output discarded; never fails, whatever curl does.
void ping(std::string_view url, bool success,
          const process::Runner& runner = process::default_runner());

} // namespace skarvel::healthcheck
