#include <csignal>
#include <cstdio>
#include <iostream>
#include <variant>

#include "engine/backends.hpp"
#include "src/cli.hpp"
#include "src/commands/commands.hpp"
#include "src/report.hpp"
#include "src/terminal.hpp"

int main(int argc, char** argv) {
  // A closed pipe on our output is a failed write, never the end of a backup. The tools we
  // start get the default back (the runner resets every disposition for its children).
  (void)std::signal(SIGPIPE, SIG_IGN);

  // A backend's tool asking its helper (ssh's askpass) carries nothing on the command line that
  // could be trusted or parsed; it must be answered before anything else runs.
  if (const auto answer = skarvel::backends::helper_answer()) {
    // Write errors change nothing: ssh reads what arrived.
    (void)std::fwrite(answer->data(), 1, answer->size(), stdout);
    (void)std::fflush(stdout);
    return 0;
  }

  const skarvel::cli::Parsed parsed = skarvel::cli::parse(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) {
    std::cout.flush();
    std::fflush(stdout);
    return *status;
  }

  // Not an exit status, so a command line.
  const skarvel::cli::Cli& cli = *std::get_if<skarvel::cli::Cli>(&parsed);
  if (cli.quiet) {
    skarvel::terminal().set(skarvel::Verbosity::quiet);
  }
  const auto result = skarvel::commands::dispatch(cli);
  // Progress lines must reach a pipe before the error line does, and before the exit.
  std::cout.flush();
  std::fflush(stdout);
  if (!result) {
    skarvel::terminal().err("error: " + result.error().message());
    return 1;
  }
  // A snapshot that lacks what could not be read.
  return skarvel::partial_marked() ? 3 : 0;
}
