/*
 * Turns a failed history append into a warning on the shared output, and holds one process-wide
 * flag that, once set, nothing here resets to false.
 */
#include "src/report.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "src/printers/output.hpp"
#include "src/terminal.hpp"

namespace skarvel {

void log(const std::string& config_path, const LogEntry& entry) {
  if (auto appended = history::append(config_path, entry); !appended) {
    printers::output().report(
        events::Warning{fmt::format("could not write history: {}", appended.error().message())});
  }
}

namespace {
bool partial = false;
} // namespace

void mark_partial() { partial = true; }
bool partial_marked() { return partial; }

} // namespace skarvel
