/*
 * Picks the text or the JSON printer, both over the same terminal, by one flag for the whole
 * process that starts as text and is only ever switched to JSON.
 */
#include "src/printers/output.hpp"

#include "src/printers/json.hpp"
#include "src/printers/text.hpp"
#include "src/terminal.hpp"

namespace skarvel::printers {
namespace {

bool json_chosen = false;

Text& text() {
  // Made on first use and kept until exit, so its remembered target lasts between calls of
  // `output`.
  static Text printer(terminal());
  return printer;
}

Json& json() {
  static Json printer(terminal());
  return printer;
}

} // namespace

events::Sink& output() {
  if (json_chosen) {
    return json();
  }
  return text();
}

void print_json() { json_chosen = true; }

bool printing_json() { return json_chosen; }

transfer::Progress progress(bool asked) {
  // In JSON the meters come as events, whatever our standard output is.
  if (json_chosen) {
    return asked ? transfer::Progress::shown : transfer::Progress::hidden;
  }
  return terminal().progress(asked);
}

void say(std::string_view line) {
  if (!json_chosen) {
    terminal().out(line);
  }
}

} // namespace skarvel::printers
