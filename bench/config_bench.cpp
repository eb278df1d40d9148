// Measures reading, checking and writing configurations of growing size: `Config::parse`,
// `Config::validate` and `Config::render` of 1, 100 and 1000 targets, each with 20 sources and
// 20 excludes. The parsed configuration must equal the one rendered, and rendering it again
// must give the same text.
//
//   skarvel_config_bench [rounds]     (default: 20 rounds)

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.hpp"
#include "engine/config.hpp"

namespace {

using namespace skarvel::bench;
using skarvel::Backend;
using skarvel::Config;
using skarvel::Retention;
using skarvel::Target;

// A mix of the three backends with the fields a real file sets for each.
Target make_target(std::size_t index) {
  Target t;
  t.name = fmt::format("target-{:04}", index);
  // One target gives only the ssh case; 100 targets give 34 ssh, 33 rclone and 33 ftp, so the
  // larger sizes exercise all three sets of fields.
  switch (index % 3) {
  case 0:
    t.backend = Backend::ssh;
    t.host = fmt::format("nas{}.example.com", index);
    t.user = "backup";
    t.port = 2222;
    t.key = "~/.ssh/id_ed25519";
    t.strict_host_key = true;
    t.dest = "/volume1/backups";
    break;
  case 1:
    t.backend = Backend::rclone;
    t.host = "b2";
    t.dest = fmt::format("bucket-{}/skarvel", index);
    t.crypt_password = fmt::format("keyring:crypt-{}", index);
    t.crypt_salt = fmt::format("keyring:salt-{}", index);
    break;
  default:
    t.backend = Backend::ftp;
    t.host = "ftp.example.net";
    t.user = "alice";
    t.port = 21;
    t.password = "env:SKARVEL_FTP_PASSWORD";
    t.dest = "/backups";
    break;
  }
  // The heading printed in `main` states these 20 sources and excludes, so change both together.
  for (int k = 0; k < 20; ++k) {
    t.sources.push_back(fmt::format("~/work/projects/client-{}/folder-{:02}", index, k));
    t.exclude.push_back(fmt::format("**/cache-{:02}/**", k));
  }
  // The width 8 is a minimum, not a cut: index 0 gives 00000000 and index 1 gives 9e3779b1, but
  // with a 64-bit `std::size_t` index 2 gives the nine digits 13c6ef362. Each target therefore
  // gets its own URL.
  t.healthcheck = fmt::format("https://hc.example.com/ping/{:08x}", index * 2654435761u);
  t.bwlimit = "20M";
  t.retention = Retention{.keep_last = 5, .keep_daily = 7, .keep_weekly = 4, .keep_monthly = 12};
  return t;
}

Config make_config(std::size_t targets) {
  Config config;
  config.notify = true;
  for (std::size_t i = 0; i < targets; ++i) {
    config.targets.push_back(make_target(i));
  }
  return config;
}

} // namespace

int main(int argc, char** argv) {
  // Zero, negative and malformed text all come back as -1 and end in the usage message, so past
  // the check there is at least one round and no sample set is empty.
  const long rounds = parse_count(argc > 1 ? argv[1] : nullptr, 20);
  if (argc > 2 || rounds < 0 || rounds > 100000) {
    fmt::print(stderr, "usage: {} [rounds]\n", argv[0]);
    return 2;
  }
  fmt::print("Config parse / validate / render, 20 sources and 20 excludes per target, {} rounds "
             "(median)\n",
             rounds);
  fmt::print("  {:>7} {:>9} {:>12} {:>12} {:>12} {:>12} {:>14}\n", "targets", "KiB", "parse ms",
             "validate ms", "render ms", "us per target", "peak rss KiB");

  // Sizes go up because the last column is a high-water mark: after a bigger case, a smaller one
  // would show the bigger one's peak.
  for (const std::size_t count : {1u, 100u, 1000u}) {
    // The configuration and its text are built once, outside the timed spans, and serve each round
    // as both the input and the reference.
    const Config config = make_config(count);
    const auto text = config.render();
    if (!text) {
      fmt::print(stderr, "error: {}\n", text.error());
      return 1;
    }
    std::vector<double> parse_times;
    std::vector<double> validate_times;
    std::vector<double> render_times;
    for (long r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      auto parsed = Config::parse(*text);
      // The clock is read before the result is checked, so the comparison below is not part of the
      // parse time. The other two steps follow the same order.
      parse_times.push_back(seconds_since(start));
      if (!parsed) {
        fmt::print(stderr, "error: parse of {} targets: {}\n", count, parsed.error());
        return 1;
      }
      if (*parsed != config) {
        fmt::print(stderr, "error: parse of {} targets does not give the rendered config\n", count);
        return 1;
      }

      start = Clock::now();
      auto valid = parsed->validate();
      validate_times.push_back(seconds_since(start));
      if (!valid) {
        fmt::print(stderr, "error: validate of {} targets: {}\n", count, valid.error());
        return 1;
      }

      start = Clock::now();
      // Rendering starts from the parsed copy, not from `config`, so equal text shows that nothing
      // was lost on the way through both directions.
      auto rendered = parsed->render();
      render_times.push_back(seconds_since(start));
      if (!rendered || *rendered != *text) {
        fmt::print(stderr, "error: render of {} targets does not give the same text\n", count);
        return 1;
      }
    }
    // Samples are in seconds, and `summarise` picks index size / 2: with 20 rounds that is the
    // 11th smallest.
    const double parse_ms = summarise(parse_times).median * 1e3;
    const double validate_ms = summarise(validate_times).median * 1e3;
    const double render_ms = summarise(render_times).median * 1e3;
    // The per-target figure adds the three medians and turns milliseconds into microseconds: 2 ms
    // in total over 100 targets prints 20.0.
    fmt::print("  {:>7} {:>9.1f} {:>12.3f} {:>12.3f} {:>12.3f} {:>12.1f} {:>14}\n", count,
               static_cast<double>(text->size()) / 1024, parse_ms, validate_ms, render_ms,
               (parse_ms + validate_ms + render_ms) * 1e3 / static_cast<double>(count),
               peak_rss_kib());
  }
  return 0;
}
