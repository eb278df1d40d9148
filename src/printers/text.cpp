/*
 * Turns events into sentences for a person and sends them to a `Lines`, which decides where they
 * end up. `Text::report` picks the `line` overload for the type of the event; ordinary news goes
 * to `out`, warnings and failures to `err`. The name kept from the last `TargetStarted` is used
 * again when that target's `TargetDone` reports a failure. `command_line` and `summary` build
 * their strings without touching any state, so they can be tested alone.
 */
#include "src/printers/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/text.hpp"

namespace skarvel::printers {
namespace {

// `info` shares the last return with a value outside the enumeration, so each path gives a mark.
std::string_view symbol(events::Level level) {
  switch (level) {
  case events::Level::ok:
    return "✓";
  case events::Level::warn:
    return "⚠";
  case events::Level::fail:
    return "✗";
  case events::Level::info:
    break;
  }
  return "·";
}

// What a target's closing line reports of the transfer, when the tool told it all.
std::optional<transfer::Figures> figures_of(const events::TargetDone& done) {
  // Both numbers are needed for the sentence; without one of them `summary` prints the time alone.
  // A missing count of copied files does not hold the rest back and is taken as 0.
  if (!done.files || !done.bytes_sent) {
    return std::nullopt;
  }
  return transfer::Figures{*done.files, *done.bytes_sent, done.copied.value_or(0)};
}

// The first few of `paths`, and how many more there are: "a, b, c and 2 more".
std::string unreadable_list(const std::vector<std::string>& paths) {
  constexpr std::size_t named = 3;
  // `std::min` keeps the end of the range inside a list shorter than three: two paths copy both
  // and get no tail, five copy three and get "and 2 more". The cast is there because iterators are
  // advanced by a signed distance.
  const std::vector<std::string> shown(
      paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), named)));
  std::string list = fmt::format("{}", fmt::join(shown, ", "));
  if (paths.size() > named) {
    list += fmt::format(" and {} more", paths.size() - named);
  }
  return list;
}

} // namespace

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    // The space depends on whether anything was written yet, not on the position. An empty
    // argument after others therefore shows only as its space: {"a", ""} gives "a ".
    if (!line.empty()) {
      line += ' ';
    }
    if (arg.find(' ') != std::string::npos) {
      line += '\'';
      line += arg;
      line += '\'';
    } else {
      line += arg;
    }
  }
  return line;
}

std::string summary(std::chrono::milliseconds elapsed,
                    const std::optional<transfer::Figures>& figures, DryRun dry_run) {
  std::string line = "  done in " + transfer::duration(elapsed);
  // Without figures the line ends after the duration.
  if (figures) {
    line += fmt::format(" — {} {}, {} {}", transfer::count(figures->files),
                        figures->files == 1 ? "file" : "files", text::byte_size(figures->bytes),
                        dry_run == DryRun::yes ? "would send" : "sent");
    // Zero is left out, so a transfer that copied nothing on the server does not mention it; 8
    // gives ", 8 copied on the server".
    if (figures->copied > 0) {
      line += fmt::format(", {} copied on the server", transfer::count(figures->copied));
    }
  }
  return line;
}

void Text::report(const events::Event& event) {
  // The generic lambda is instantiated for each event type, so overload resolution finds the
  // matching `line`. Events with nothing to say in text still need an overload; theirs are the
  // empty ones in the class.
  std::visit([this](const auto& each) { line(each); }, event);
}

void Text::line(const events::TargetStarted& started) {
  m_target = started.target;
  m_lines.begin_target(started.target);
  // Only a check leaves out the label: it shows the snapshot when there is one, otherwise the name
  // alone.
  if (started.work != events::Work::check) {
    m_lines.out(fmt::format("== {} ({}) ==", started.target, started.label));
  } else if (started.snapshot) {
    m_lines.out(fmt::format("== {} — verifying snapshot {} ==", started.target, *started.snapshot));
  } else {
    m_lines.out(fmt::format("== {} ==", started.target));
  }
}

void Text::line(const events::ToolStarted& started) {
  if (started.shown) {
    m_lines.out("$ " + command_line(started.argv));
  }
  // Called for a hidden tool too, since it may write to the terminal just the same, and after the
  // "$" line, which has to be out before the tool's own output.
  m_lines.tool();
}

void Text::line(const events::ToolOutput& output) {
  // When only warnings and errors are wanted, the line is dropped here, whichever stream it came
  // from.
  if (!m_lines.relays_tools()) {
    return;
  }
  if (output.stream == events::Stream::out) {
    m_lines.out(output.line);
  } else {
    m_lines.err(output.line);
  }
}

void Text::line(const events::Check& check) {
  const std::string_view mark = check.passed ? "✓" : "✗";
  // Avoids a dangling ": " after the subject.
  if (check.detail.empty()) {
    m_lines.out(fmt::format("  {} {}", mark, check.subject));
  } else {
    m_lines.out(fmt::format("  {} {}: {}", mark, check.subject, check.detail));
  }
}

void Text::line(const events::Finding& finding) {
  m_lines.out(fmt::format("  {} {}", symbol(finding.level), finding.text));
}

void Text::line(const events::Resumed& resumed) {
  m_lines.out(fmt::format("  resuming from interrupted snapshot {}", resumed.from));
}

// Unreadable files are told twice: their number in the sentence on standard output, and the first
// few paths as a warning on standard error after it.
void Text::line(const events::SnapshotMade& made) {
  std::string line = made.latest ? fmt::format("snapshot {} complete, latest updated", made.name)
                                 : fmt::format("snapshot {} complete", made.name);
  if (!made.unreadable.empty()) {
    line += fmt::format(" — {} file(s) could not be read", made.unreadable.size());
  }
  m_lines.out(line);
  if (!made.unreadable.empty()) {
    m_lines.err(
        fmt::format("  warning: not in the snapshot: {}", unreadable_list(made.unreadable)));
  }
}

void Text::line(const events::NoSnapshot& /*none*/) {
  m_lines.out("(dry run: no snapshot created)");
}

void Text::line(const events::InterruptedRemoved& removed) {
  m_lines.out(fmt::format("  {}removed {} interrupted snapshot(s)",
                          removed.phase == events::Phase::prune ? "prune: " : "", removed.count));
}

void Text::line(const events::PrunePlanned& plan) {
  // Returns early, so a dry run with nothing to delete prints this one line without the dry-run
  // note.
  if (plan.deleted.empty()) {
    m_lines.out(fmt::format("  prune: nothing to delete ({} kept)", plan.kept.size()));
    return;
  }
  m_lines.out(fmt::format("  prune: deleting {} of {} snapshot(s), keeping {}", plan.deleted.size(),
                          plan.total, plan.kept.size()));
  for (const auto& name : plan.deleted) {
    m_lines.out(fmt::format("    - {}", name));
  }
  if (plan.dry_run) {
    m_lines.out("  (dry-run: nothing deleted)");
  }
}

void Text::line(const events::Pruned& /*pruned*/) { m_lines.out("  prune: done"); }

void Text::line(const events::Warning& warning) {
  m_lines.err(fmt::format("  warning: {}", warning.message));
}

void Text::line(const events::TargetDone& done) {
  // A missing error becomes an empty string, so the messages below can use it without asking
  // again.
  const std::string error = done.error.value_or("");
  switch (done.work) {
  case events::Work::backup:
    // Tested before `ok`, so a skipped target gets its reason and no "done in" line, whatever `ok`
    // says.
    if (done.skipped) {
      m_lines.out(fmt::format("  skipped: {}", *done.skipped));
    } else if (done.ok) {
      // Rounds to the nearest millisecond where a plain conversion would cut off: 1.9996 seconds
      // become 2000, not 1999.
      const auto elapsed = std::chrono::milliseconds(std::llround(done.seconds * 1000));
      m_lines.out(summary(elapsed, figures_of(done), done.dry_run ? DryRun::yes : DryRun::no));
    } else if (done.step == events::Step::target) {
      m_lines.err(fmt::format("  target '{}': {}", m_target, error));
    } else if (done.step == events::Step::prune) {
      // A refusal that names the target is said as it is.
      m_lines.err(error.starts_with(fmt::format("target '{}': ", m_target))
                      ? fmt::format("  {}", error)
                      : fmt::format("  prune failed: {}", error));
    } else {
      m_lines.err(fmt::format("  {}", error));
    }
    return;
  case events::Work::verify:
    // An empty line after each verified target, whether it went well or not; an error is not
    // printed here.
    m_lines.out("");
    return;
  case events::Work::prune:
  case events::Work::check:
    // Success is silent, because the lines before this one have already told the outcome.
    if (!done.ok) {
      m_lines.err(fmt::format("  {}", error));
    }
    return;
  case events::Work::restore:
    // Its failure is the command's error.
    return;
  }
}

void Text::line(const events::Difference& difference) {
  m_lines.out("    differs: " + difference.path);
}

void Text::line(const events::Differences& differences) {
  m_lines.out(fmt::format("    {} difference(s) under {}", differences.count, differences.folder));
}

void Text::line(const events::Skipped& skipped) {
  m_lines.out(fmt::format("    skipped {} ({})", skipped.source, skipped.reason));
}

void Text::line(const events::Compared& compared) {
  // Differences are marked as a warning but stay on standard output, since changed sources are an
  // ordinary reason for them.
  if (compared.differences > 0) {
    m_lines.out(fmt::format("  ⚠ {} path(s) differ from the current sources (expected if the "
                            "sources changed since this snapshot was made)",
                            compared.differences));
  } else {
    m_lines.out("  ✓ verified — the snapshot matches the current sources");
  }
}

void Text::line(const events::Restored& restored) {
  if (restored.dry_run) {
    m_lines.out("(dry run: nothing restored)");
  } else {
    m_lines.out(fmt::format("restored snapshot {} to {}", restored.snapshot, restored.to));
  }
}

void Text::line(const events::Vpn& vpn) {
  m_lines.out(vpn.already_up ? fmt::format("  VPN: {} already connected", vpn.connection)
                             : fmt::format("  VPN: connecting {}…", vpn.connection));
}

void Text::line(const events::NoRetention& /*none*/) {
  m_lines.out("  no retention policy — keeping all snapshots");
}

void Text::line(const events::NothingToDo& /*none*/) { m_lines.out("  no snapshots to verify"); }

void Text::line(const events::Mounting& mounting) {
  m_lines.out(fmt::format("mounting {} snapshot(s) read-only at {} — press Ctrl-C or run "
                          "`fusermount3 -u {}` to unmount",
                          mounting.count, mounting.dir, mounting.dir));
}

void Text::line(const events::Unmounted& unmounted) {
  m_lines.out(unmounted.dead ? fmt::format("unmounted a dead view left at {} — its tool had died",
                                           unmounted.dir)
                             : fmt::format("unmounted {}", unmounted.dir));
}

void Text::line(const events::NotMounted& local) {
  m_lines.out(fmt::format("the snapshots of {} are folders on this machine — no mount needed, "
                          "open {}",
                          local.target, local.dir));
}

void Text::line(const events::HookStarted& started) {
  m_lines.out(
      fmt::format("  {} hook: {}", events::key(started.point), text::escape_name(started.command)));
}

void Text::line(const events::HookDone& done) {
  // A `before` hook that failed fails the target, whose closing line says why.
  if (done.point == events::HookPoint::after && done.error) {
    m_lines.err(fmt::format("  warning: {}", *done.error));
  }
}

} // namespace skarvel::printers
