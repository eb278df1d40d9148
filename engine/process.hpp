#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"

namespace skarvel::process {

enum class In { null, inherit, data };
enum class Out { inherit, capture, discard };

// One child process to start: never through a shell.
struct Command {
  std::vector<std::string> argv; // argv[0] is looked up on PATH
  std::vector<std::pair<std::string, std::string>>
      env; // added to (or replacing in) our environment
  In in = In::null;
  std::string input; // written to the child's stdin when in == In::data, then stdin is closed
  Out out = Out::capture;
  Out err = Out::capture;
};

// How a child ended. `code` is -1 when it was ended by a signal (then `signal` names it).
struct Exit {
  int code = -1;
  int signal = 0;
  std::string out; // captured stdout (empty unless Out::capture)
  std::string err; // captured stderr (empty unless Out::capture)

  bool success() const { return code == 0; }
};

// A command that runs with our own standard streams: a tool that shows its progress, or asks on
// the terminal.
Command inherited(std::string program, const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string>> env = {});

// A command whose output is read by us: stdin empty, stdout and stderr captured.
Command captured(std::string program, const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> env = {});

// The error of a tool that ended badly, in the tool's name: "{what} failed (exit {code})", or
// "{what} was killed by {SIGNAME}" for a child ended by a signal. `what` is usually the program
// ("rsync"), sometimes a step ("rclone purge").
Error failure(std::string_view what, const Exit& exit);

// The name of a signal as the kernel's headers spell it ("SIGKILL"), or "signal {n}".
std::string signal_name(int signal);

// Starts the command, feeds stdin, drains both captured streams without deadlock and waits.
// Returns an Error only when the child could not be started or waited for; a program that is
// not on PATH is such an error, with the system's reason ("No such file or directory") as cause.
Result<Exit> run(const Command& command);

// The system's reason of a start failure from `run` (its innermost cause), so a caller can head
// it with its own message instead of repeating "could not start {program}".
Error start_reason(const Error& error);

// The runner seam: operations that start tools take one of these, so tests can script exits.
using Runner = std::function<Result<Exit>(const Command&)>;

// The real runner, wrapping `run`.
Runner default_runner();

// Stops the child that `run` is waiting for by sending it `signal`, and does the same to every
// child `run` starts afterwards until `clear_stop`, so a tool started just as the request came
// stops too. For commands that handle SIGINT/SIGTERM themselves; safe to call from a signal
// handler. Children stay in our process group, so a terminal's Ctrl-C reaches them anyway; this
// covers a signal sent to our pid alone.
void request_stop(int signal) noexcept;

// Ends a stop request: children started from now on run to their end.
void clear_stop() noexcept;

// True while a stop request is in force.
bool stop_requested() noexcept;

} // namespace skarvel::process
