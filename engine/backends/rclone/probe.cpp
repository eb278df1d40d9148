/*
 * Turns what a remote reports into the findings shown to the user, and reads the free space from
 * rclone's JSON. The findings come in a fixed order: server-side copies, modification times,
 * content hashes, then empty folders for S3. Both functions work on data already fetched, and a
 * missing report becomes a costly finding or an empty result, not an error.
 */
#include "engine/backends/rclone/probe.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace skarvel::rclone {

std::vector<probe::Finding> probe_findings(const Target& target,
                                           const std::optional<rclone::Features>& features,
                                           const std::optional<rclone::Features>& storage) {
  std::vector<probe::Finding> findings;
  // Without a report neither copies nor times can be judged, so one finding stands for both;
  // hashes are still judged from `storage`.
  if (!features) {
    findings.push_back({probe::Level::costs,
                        "the remote did not report its features (rclone backend "
                        "features failed): every snapshot may be a full copy"});
  } else {
    if (!features->copy) {
      findings.push_back({probe::Level::costs,
                          "no server-side copies: every snapshot uploads every "
                          "file again and takes the whole size"});
    } else if (!features->keeps_mod_times) {
      // Copies alone are not enough: `copy_dest_safe` also asks for modification times, so such a
      // remote uploads everything again.
      findings.push_back({probe::Level::costs,
                          "server-side copies are not used without modification "
                          "times: every snapshot uploads every file again and "
                          "takes the whole size"});
    } else {
      findings.push_back({probe::Level::works, "server-side copies: files unchanged since the last "
                                               "snapshot are copied on the server, not uploaded"});
    }
    if (features->keeps_mod_times) {
      findings.push_back({probe::Level::works, "modification times are kept"});
    } else {
      findings.push_back({probe::Level::costs,
                          "no modification times: restored files get the time of "
                          "their upload, not their own"});
    }
  }
  // `check_mode` gives `download` when `storage` is empty or lists no hashes. The other branch may
  // therefore dereference `storage` and has at least one name to show.
  if (rclone::check_mode(target, storage) == rclone::CheckMode::download) {
    findings.push_back({probe::Level::costs,
                        "no content hashes: `check` must download every file to "
                        "compare it"});
  } else {
    // The first few names: a local disk lists every hash rclone knows.
    constexpr std::size_t shown = 3;
    const auto& hashes = storage->hashes;
    // The smaller of the two counts keeps the end iterator in bounds when a remote reports one or
    // two hashes.
    const std::vector<std::string> names(
        hashes.begin(),
        hashes.begin() + static_cast<std::ptrdiff_t>(std::min(shown, hashes.size())));
    // Two hashes give "md5, sha1" and three are listed in full; from the fourth on, ", …" follows
    // the first three.
    findings.push_back({probe::Level::works,
                        fmt::format("content hashes ({}{}): `check` compares without downloading",
                                    fmt::join(names, ", "), hashes.size() > shown ? ", …" : "")});
  }
  if (target.backend == Backend::s3) {
    findings.push_back({probe::Level::costs, "empty folders are not kept"});
  }
  return findings;
}

std::optional<std::uint64_t> parse_about_free(std::string_view json) {
  // With exceptions off, text that is not JSON gives a discarded value, so an error message
  // printed by rclone ends as "nothing".
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  const auto free = doc.find("free");
  // A negative, fractional or quoted number is refused here rather than converted.
  if (free == doc.end() || !free->is_number_unsigned()) {
    return std::nullopt;
  }
  return free->get<std::uint64_t>();
}

} // namespace skarvel::rclone
