#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/events.hpp"
#include "engine/process.hpp"
#include "engine/snapshot.hpp"
#include "engine/snapshots.hpp"
#include "engine/store.hpp"
#include "src/printers/text.hpp"

namespace skarvel::test {

// A sink that keeps what the engine reported, in order, and the lines the program's text
// printer makes of it, so a test can ask for either.
class Recorder final : public events::Sink {
public:
  // One thing the text printer did: a line on a stream, or the start of a tool ("tool", text
  // empty).
  struct Event {
    std::string stream; // "out", "err" or "tool"
    std::string text;

    bool operator==(const Event&) const = default;
  };

  void report(const events::Event& event) override {
    m_reported.push_back(event);
    m_text.report(event);
  }
  events::Tools tools() const override { return m_tools; }
  // From now on the sink stands for one where only warnings and errors are wanted.
  void mute_tools() { m_tools = events::Tools::tail; }
  // From now on the tools' lines are to come as events.
  void take_tool_lines() { m_tools = events::Tools::events; }

  // The events as reported.
  const std::vector<events::Event>& reported() const { return m_reported; }
  // The reported events of one kind, in order.
  template <typename T> std::vector<T> reported_as() const {
    std::vector<T> found;
    for (const auto& event : m_reported) {
      if (const T* each = std::get_if<T>(&event)) {
        found.push_back(*each);
      }
    }
    return found;
  }

  // What the text printer made of them.
  const std::vector<Event>& events() const { return m_lines.said; }
  // The lines of one stream, in order.
  std::vector<std::string> lines(std::string_view stream) const;
  std::vector<std::string> out_lines() const { return lines("out"); }
  std::vector<std::string> err_lines() const { return lines("err"); }
  // Everything on stdout as the terminal would show it: each line and a newline.
  std::string out_text() const;
  void clear() {
    m_lines.said.clear();
    m_reported.clear();
  }

private:
  struct Said final : printers::Lines {
    explicit Said(const Recorder& recorder) : owner(recorder) {}
    void out(std::string_view line) override { said.push_back({"out", std::string(line)}); }
    void err(std::string_view line) override { said.push_back({"err", std::string(line)}); }
    void tool() override { said.push_back({"tool", {}}); }
    bool relays_tools() const override { return owner.m_tools != events::Tools::tail; }

    const Recorder& owner;
    std::vector<Event> said;
  };

  events::Tools m_tools = events::Tools::terminal;
  std::vector<events::Event> m_reported;
  Said m_lines{*this};
  printers::Text m_text{m_lines};
};

// The snapshot protocol's backup of `store` into `name`, and its deletion of `names`, with the
// events reported on `sink`.
Result<snapshots::Made> backup(store::Store& store, std::string_view name, DryRun dry_run,
                               events::Sink& sink);
Result<void> remove(store::Store& store, const std::vector<std::string>& names, events::Sink& sink);

// Opens the target's store with `runner` and backs it up into snapshot `name`; the name, or
// the error of the open or of the backup. What was reported goes to `sink`.
Result<std::string> store_backup(const Target& target, const std::string& name, DryRun dry_run,
                                 events::Sink& sink,
                                 const process::Runner& runner = process::default_runner());

// The same into a snapshot named by the clock, with a sink that is thrown away.
Result<std::string> store_backup(const Target& target, DryRun dry_run = DryRun::no);

} // namespace skarvel::test
