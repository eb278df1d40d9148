/*
 * Shows the outcome of a backup on the desktop by running notify-send: the two backup functions
 * pick title, urgency and icon, and send builds the command and drops its result.
 */
#include "engine/notify.hpp"

#include <fmt/format.h>

namespace skarvel::notify {

void send(std::string_view title, std::string_view body, std::string_view urgency,
          std::string_view icon, const process::Runner& runner) {
  process::Command command;
  // Title and body are one argument each, so blanks in them need no quoting.
  command.argv = {"notify-send",        "-a", "Skarvel",         "-u",
                  std::string(urgency), "-i", std::string(icon), std::string(title),
                  std::string(body)};
  command.in = process::In::inherit;
  command.out = process::Out::discard;
  command.err = process::Out::discard;
  command.bond = process::Bond::may_finish;
  // A missing notify-send or a failing one must not touch the outcome of the run.
  (void)runner(command);
}

void backup_done(std::string_view name, bool success, std::string_view body,
                 const process::Runner& runner) {
  if (success) {
    send(fmt::format("Backup complete — {}", name), body, "normal", "skarvel", runner);
  } else {
    send(fmt::format("Backup failed — {}", name), body, "critical", "dialog-error", runner);
  }
}

void backup_partial(std::string_view name, std::string_view body, const process::Runner& runner) {
  // A snapshot was made, so the urgency stays normal and the icon carries the warning.
  send(fmt::format("Backup partial — {}", name), body, "normal", "dialog-warning", runner);
}

} // namespace skarvel::notify
