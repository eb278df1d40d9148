#pragma once

#include <string_view>

#include "engine/events.hpp"
#include "engine/transfer.hpp"

namespace skarvel::printers {

// Where the command's events go: the text printer over the program's terminal, or JSON lines on
// standard output once `print_json` chose them.
events::Sink& output();

// From now on the command prints JSON lines (`--json`).
void print_json();

// True once `print_json` was called.
bool printing_json();

// The tools' progress meters for `--progress` (`asked`): as the terminal shows them, or in
// JSON whenever asked (their lines become progress events).
transfer::Progress progress(bool asked);

// A line of the command's own text that no event stands for (a blank line between targets, a
// closing sentence): on standard output in text, nothing in JSON.
void say(std::string_view line);

} // namespace skarvel::printers
