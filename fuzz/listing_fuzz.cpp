// The listing readers: a snapshot root's entries (ssh, local disk), `rclone lsf` output and
// `rclone backend features` output. Only snapshot names come out, newest first.
#include <algorithm>
#include <functional>
#include <string>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace skarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::text_of(data, size);
  const std::string decoded = text::lossy_utf8(raw);

  const auto names = snapshot::newest_first(text::lines(decoded));
  for (const auto& name : names) {
    fuzz::require(snapshot::is_timestamp(name), "only snapshot names are listed");
  }
  fuzz::require(std::is_sorted(names.begin(), names.end(), std::greater<>()),
                "snapshots are listed newest first");

  const rclone::Listing listing = rclone::parse_listing(decoded);
  for (const auto& stale : listing.stale) {
    fuzz::require(snapshot::is_timestamp(stale.name), "only snapshot names are stale");
  }
  for (const auto& folder : listing.snapshots) {
    fuzz::require(folder.find('\n') == std::string::npos, "a folder is one line");
  }
  (void)rclone::parse_listing(raw);

  if (const auto features = rclone::parse_features(raw)) {
    (void)rclone::copy_dest_safe(features);
  }
  return 0;
}
