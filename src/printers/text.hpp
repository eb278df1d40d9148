#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events.hpp"
#include "engine/snapshot.hpp"
#include "engine/transfer.hpp"

namespace skarvel::printers {

// Where the text printer's lines go, without their newline: the program's own standard streams
// (`Terminal`), or what a test records.
class Lines {
public:
  Lines() = default;
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  virtual ~Lines() = default;

  // A line on standard output.
  virtual void out(std::string_view line) = 0;
  // A line on standard error, after everything already said on standard output.
  virtual void err(std::string_view line) = 0;
  // A tool is about to start on our own terminal: what we said must be out before it writes.
  virtual void tool() = 0;

  // True when what a tool that runs on our terminal prints is to reach it; false when only our
  // warnings and errors are wanted, and a tool's lines are then only kept to quote in them.
  virtual bool relays_tools() const { return true; }

  // The target whose lines follow: its header was just said.
  virtual void begin_target(std::string_view /*name*/) {}
};

// The events as the lines a person reads: each event's sentence on standard output, warnings
// and failures on standard error, and the tools on our own terminal (or, where only warnings
// and errors are wanted, nowhere but in the failures that quote them).
class Text final : public events::Sink {
public:
  explicit Text(Lines& lines) : m_lines(lines) {}

  void report(const events::Event& event) override;
  events::Tools tools() const override {
    return m_lines.relays_tools() ? events::Tools::terminal : events::Tools::tail;
  }

private:
  void line(const events::TargetStarted& started);
  void line(const events::ToolStarted& started);
  void line(const events::ToolOutput& output);
  void line(const events::Progress& /*progress*/) {}
  void line(const events::Check& check);
  void line(const events::Finding& finding);
  void line(const events::Resumed& resumed);
  void line(const events::SnapshotMade& made);
  void line(const events::NoSnapshot& /*none*/);
  void line(const events::InterruptedRemoved& removed);
  void line(const events::PrunePlanned& plan);
  void line(const events::SnapshotDeleted& /*deleted*/) {}
  void line(const events::Pruned& /*pruned*/);
  void line(const events::Warning& warning);
  void line(const events::TargetDone& done);
  void line(const events::Difference& difference);
  void line(const events::Differences& differences);
  void line(const events::Skipped& skipped);
  void line(const events::Compared& compared);
  void line(const events::Restored& restored);
  void line(const events::Vpn& vpn);
  void line(const events::NoRetention& /*none*/);
  void line(const events::NothingToDo& /*none*/);
  void line(const events::Mounting& mounting);
  void line(const events::Unmounted& unmounted);
  void line(const events::NotMounted& local);
  void line(const events::HookStarted& started);
  void line(const events::HookDone& done);

  Lines& m_lines;
  std::string m_target; // the name of the target of the last `TargetStarted`
};

// A tool's argument vector as the "$ …" line shows it: the arguments joined by spaces, one that
// holds a space in single quotes.
std::string command_line(const std::vector<std::string>& argv);

// The line that closes a target of `run`: "  done in {duration} — {count} files, {size} sent"
// ("1 file"; "would send" for a dry run), followed by ", {count} copied on the server" when
// files were (or would be) copied there, or "  done in {duration}" when the figures are not
// known.
std::string summary(std::chrono::milliseconds elapsed,
                    const std::optional<transfer::Figures>& figures, DryRun dry_run);

} // namespace skarvel::printers
