#pragma once

// Small helpers the benchmark programs share: timing, summaries and memory figures.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace skarvel::bench {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since `start`.
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The smallest, middle, average, largest and sum of a set of samples.
struct Summary {
  double min = 0;
  double median = 0;
  double mean = 0;
  double max = 0;
  double total = 0;
};

// Summarises `samples`; all zero for an empty set.
inline Summary summarise(std::vector<double> samples) {
  if (samples.empty()) {
    return {};
  }
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) {
    total += s;
  }
  return {samples.front(), samples[samples.size() / 2], total / static_cast<double>(samples.size()),
          samples.back(), total};
}

// The process's peak resident set so far (getrusage ru_maxrss), in KiB. It is a high-water
// mark: a case run after a bigger one reports the bigger one's peak.
inline long peak_rss_kib() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

// The resident set right now (from /proc/self/statm), in KiB; -1 when it cannot be read.
inline long current_rss_kib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return -1;
  }
  long total = 0;
  long resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &total, &resident);
  std::fclose(statm);
  if (read != 2) {
    return -1;
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A positive decimal count from the command line, `fallback` when absent, -1 when malformed.
inline long parse_count(const char* text, long fallback) {
  if (text == nullptr) {
    return fallback;
  }
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && value > 0) ? value : -1;
}

} // namespace skarvel::bench
