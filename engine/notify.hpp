#pragma once

#include <string_view>

#include "engine/process.hpp"

namespace skarvel::notify {

// Shows a desktop notification: `notify-send -a Skarvel -u {urgency} -i {icon} {title} {body}`,
// its output discarded. Never fails: without notify-send or a desktop session nothing shows.
void send(std::string_view title, std::string_view body, std::string_view urgency,
          std::string_view icon, const process::Runner& runner = process::default_runner());

// The notification at the end of a target's backup: "Backup complete — {name}" (normal,
// icon "skarvel") or "Backup failed — {name}" (critical, icon "dialog-error"), with `body`.
void backup_done(std::string_view name, bool success, std::string_view body,
                 const process::Runner& runner = process::default_runner());

// The notification of a backup whose snapshot lacks what could not be read: "Backup partial —
// {name}" (normal, icon "dialog-warning"), with `body`.
void backup_partial(std::string_view name, std::string_view body,
                    const process::Runner& runner = process::default_runner());

} // namespace skarvel::notify
