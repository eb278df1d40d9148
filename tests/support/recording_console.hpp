#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/console.hpp"
#include "engine/error.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/snapshots.hpp"
#include "engine/store.hpp"

namespace skarvel::test {

// A console that keeps what the engine said, in order.
class RecordingConsole final : public console::Console {
public:
  // One thing said: a line on a stream, or the start of a tool ("tool", text empty).
  struct Event {
    std::string stream; // "out", "err" or "tool"
    std::string text;

    bool operator==(const Event&) const = default;
  };

  void out(std::string_view line) override { m_events.push_back({"out", std::string(line)}); }
  void err(std::string_view line) override { m_events.push_back({"err", std::string(line)}); }
  void tool() override { m_events.push_back({"tool", {}}); }
  bool relays_tools() const override { return m_relays_tools; }
  // From now on the console stands for one where only warnings and errors are wanted.
  void mute_tools() { m_relays_tools = false; }

  const std::vector<Event>& events() const { return m_events; }
  // The lines of one stream, in order.
  std::vector<std::string> lines(std::string_view stream) const;
  std::vector<std::string> out_lines() const { return lines("out"); }
  std::vector<std::string> err_lines() const { return lines("err"); }
  // Everything on stdout as the terminal would show it: each line and a newline.
  std::string out_text() const;
  void clear() { m_events.clear(); }

private:
  std::vector<Event> m_events;
  bool m_relays_tools = true;
};

// The snapshot protocol's backup of `store` into `name`, and its deletion of `names`, with the
// events said on `console` as the commands print them.
Result<snapshots::Made> backup(store::Store& store, std::string_view name, DryRun dry_run,
                               console::Console& console);
Result<void> remove(store::Store& store, const std::vector<std::string>& names,
                    console::Console& console);

// Opens the target's store with `runner` and backs it up into snapshot `name`; the name, or
// the error of the open or of the backup. What was said goes to `console`.
Result<std::string> store_backup(const Target& target, const std::string& name, DryRun dry_run,
                                 console::Console& console,
                                 const process::Runner& runner = process::default_runner());

// The same into a snapshot named by the clock, with a console that is thrown away.
Result<std::string> store_backup(const Target& target, DryRun dry_run = DryRun::no);

} // namespace skarvel::test
