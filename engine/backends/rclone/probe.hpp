#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/config.hpp"
#include "engine/probe.hpp"

// What `verify --probe` finds out of an rclone or ftp destination, from what its remote reports.
namespace skarvel::rclone {

// The findings of an rclone or ftp target from what its remote reports: server-side copies,
// modification times (`features`, of the target's remote) and content hashes (of the remote
// that holds the stored bytes). A remote that could not be asked is a "⚠".
std::vector<probe::Finding> probe_findings(const Target& target,
                                           const std::optional<rclone::Features>& features,
                                           const std::optional<rclone::Features>& storage);

// The "free" bytes of `rclone about --json` output; nothing when it reports none.
std::optional<std::uint64_t> parse_about_free(std::string_view json);

} // namespace skarvel::rclone
