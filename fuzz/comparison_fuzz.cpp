// The readers of a comparison and of a tool's complaint: rsync's itemized verify output, its
// exit reason, and `rclone check` stderr ("N differences found", unchecked hashes, the last
// error). The input is stdout, NUL, stderr, NUL, the exit code's byte.
#include <string>

#include "engine/backends/rclone/rclone.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/events.hpp"
#include "engine/process.hpp"
#include "engine/text.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace skarvel;

namespace {

class Counting final : public events::Sink {
public:
  void report(const events::Event& /*event*/) override { ++lines; }
  std::size_t lines = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cut yields exactly three parts even for empty input, so the indexing below stays in
  // bounds.
  const auto parts = fuzz::fields(fuzz::text_of(data, size), '\0', 3);
  process::Exit exit;
  exit.out = std::string(parts[0]);
  exit.err = std::string(parts[1]);
  // Going through unsigned char keeps the code in 0 to 255: the byte 0xff gives 255, where a
  // signed char would give -1.
  exit.code = parts[2].empty() ? 0 : static_cast<unsigned char>(parts[2][0]);
  const std::string decoded_err = text::lossy_utf8(exit.err);
  for (const auto line : text::lines(decoded_err)) {
    if (const auto trimmed = text::trim(line); !trimmed.empty()) {
      exit.err_tail.emplace_back(trimmed);
    }
  }

  const auto paths = rsync::read_verify(exit.out, exit.err, exit.code);
  if (paths) {
    for (const auto& path : *paths) {
      fuzz::require(text::is_valid_utf8(path), "a differing path is shown as UTF-8");
    }
  }
  Counting console;
  const auto count = rsync::read_comparison(Result<process::Exit>(exit), console);
  fuzz::require(count.has_value() == paths.has_value(), "the comparison reads as verify does");
  if (count) {
    // The counter must hold only what read_comparison printed, so this check comes before
    // read_backup_exit uses the same console.
    fuzz::require(*count == paths->size() && console.lines == paths->size(),
                  "one line per difference");
  }
  (void)rsync::reason(exit);
  (void)rsync::read_backup_exit(exit, console);

  const auto differences = rclone::parse_difference_count(exit.err);
  const auto checked = rclone::read_check(exit);
  // This holds one way only: with no stated count, read_check may succeed or fail. With a count of
  // 3 it must return 3, whatever the exit code.
  if (differences) {
    fuzz::require(checked.has_value() && *checked == *differences, "a stated count is the result");
  }
  (void)rclone::hashes_unchecked(exit.err);
  const std::string last = rclone::last_error(exit.err);
  fuzz::require(last.find('\n') == std::string::npos, "the last error is one line");
  return 0;
}
