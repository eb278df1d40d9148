// Measures what the child-process runner costs: the latency of starting and reaping a trivial
// program, and the rate at which captured output is drained.
//
//   skarvel_process_bench [spawns] [mebibytes]     (defaults: 500 spawns, 100 MiB)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using skarvel::process::Command;
using skarvel::process::Out;

struct Summary {
  double min = 0;
  double median = 0;
  double mean = 0;
};

// Needs at least one sample, since `front()` and the middle index have nothing to read otherwise.
// Takes a copy, so sorting leaves the caller's order alone. For an even count the median is the
// upper middle one: index 250 of 500.
Summary summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) {
    total += s;
  }
  return {samples.front(), samples[samples.size() / 2],
          total / static_cast<double>(samples.size())};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Spawn+wait latency in microseconds, or an empty vector when `true` failed to run.
std::vector<double> spawn_latency(const Command& command, int spawns) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(spawns));
  for (int i = 0; i < spawns; ++i) {
    const auto start = Clock::now();
    auto exit = skarvel::process::run(command);
    const double elapsed = seconds_since(start) * 1e6;
    // Either failure, no exit result or a nonzero code, drops the samples gathered so far, so the
    // caller never summarises a partial set.
    if (!exit || exit->code != 0) {
      fmt::print(stderr, "error: {}\n",
                 exit ? fmt::format("true exited with {}", exit->code) : exit.error().message());
      return {};
    }
    samples.push_back(elapsed);
  }
  return samples;
}

// Accepts text only if `strtol` consumed all of it and the value is above zero: "12" gives 12,
// while "12x", "", "0" and "-5" give -1.
long parse_count(const char* text, long fallback) {
  if (text == nullptr) {
    return fallback;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && value > 0) ? value : -1;
}

} // namespace

int main(int argc, char** argv) {
  const long spawns = parse_count(argc > 1 ? argv[1] : nullptr, 500);
  const long mebibytes = parse_count(argc > 2 ? argv[2] : nullptr, 100);
  // The upper limit on spawns also keeps the cast to `int` below within range.
  if (argc > 3 || spawns < 0 || mebibytes < 0 || spawns > 1000000) {
    fmt::print(stderr, "usage: {} [spawns] [mebibytes]\n", argv[0]);
    return 2;
  }

  struct Latency {
    const char* label;
    Command command;
  };
  // Both rows run the same program and differ only in where its output goes, so the gap between
  // them is the cost of capturing.
  const Latency latencies[] = {
      {"true, stdout+stderr captured", Command{.argv = {"true"}}},
      {"true, stdout+stderr discarded",
       Command{.argv = {"true"}, .out = Out::discard, .err = Out::discard}},
  };
  fmt::print("spawn+wait latency over {} runs (microseconds)\n", spawns);
  for (const auto& l : latencies) {
    const auto samples = spawn_latency(l.command, static_cast<int>(spawns));
    // At least one spawn was asked for, so an empty vector can only mean a failure, which is
    // already printed.
    if (samples.empty()) {
      return 1;
    }
    const Summary s = summarise(samples);
    fmt::print("  {:<32} min {:>8.1f}  median {:>8.1f}  mean {:>8.1f}\n", l.label, s.min, s.median,
               s.mean);
  }

  const auto bytes = static_cast<std::size_t>(mebibytes) * 1024 * 1024;
  // /dev/zero never ends, so `head` alone sets the amount: 100 MiB asks for 104857600 bytes.
  const Command head{.argv = {"head", "-c", std::to_string(bytes), "/dev/zero"}};
  constexpr int rounds = 3;
  std::vector<double> rates;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    // The span covers starting and reaping `head` as well as draining its output, so small sizes
    // show a lower rate.
    auto exit = skarvel::process::run(head);
    const double elapsed = seconds_since(start);
    if (!exit) {
      fmt::print(stderr, "error: {}\n", exit.error().message());
      return 1;
    }
    // The size must match exactly, as the rate below is worked out from the requested amount, not
    // from what arrived.
    if (exit->code != 0 || exit->out.size() != bytes) {
      fmt::print(stderr, "error: head exited with {} after {} of {} bytes\n", exit->code,
                 exit->out.size(), bytes);
      return 1;
    }
    rates.push_back(static_cast<double>(mebibytes) / elapsed);
  }
  // These are rates, so `min` is the slowest round, the reverse of the latency rows above.
  const Summary r = summarise(rates);
  fmt::print("capture throughput of head -c {} MiB over {} rounds (MiB/s)\n", mebibytes, rounds);
  fmt::print("  {:<32} min {:>8.1f}  median {:>8.1f}  mean {:>8.1f}\n", "stdout captured", r.min,
             r.median, r.mean);
  return 0;
}
