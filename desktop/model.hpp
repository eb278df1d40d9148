#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config.hpp"
#include "engine/history.hpp"

// What the window shows of the configuration and of this machine's state, from the engine
// library: pure where it can be (no Qt), so the rules are tested without widgets.
namespace skarvel::desktop::model {

// One row of the main window.
struct TargetRow {
  std::string name;
  std::string label;                     // where the snapshots go
  std::optional<history::LogEntry> last; // the newest backup entry of the history
  bool busy = false;                     // another process holds the target's lock
};

// The rows of every target in file order, with the newest "backup" entry of each from `history`.
// `busy` asks the lock module without taking the lock; a probe that fails counts as not busy.
std::vector<TargetRow> rows(const Config& config, const history::History& history);

// The last backup as the row shows it: "✓ 2027-01-03 13:40:02", "✗ 2027-01-03 13:40:02 — {detail}",
// or "never" when there is none.
std::string last_result(const std::optional<history::LogEntry>& last);

// Retention in plain words: "keeps the last 7, one a day for 14 days, one a week for 8 weeks and
// one a month for 12 months"; tiers at 0 are left out; "keeps every snapshot" for none at all.
std::string retention_preview(const std::optional<Retention>& retention);

// The target fields the settings offer for a backend, as their file keys, beside the ones every
// target has (name, backend, dest, sources, exclude, retention).
std::vector<std::string_view> backend_fields(Backend backend);

// The field a validation message of the engine is about, as its file key ("host", "sources",
// "crypt_password", …); "name" for the name rules; "" when the message names none.
std::string field_of_message(std::string_view message);

// Where a path of a snapshot ("Documents/report.txt") came from on this machine: the folder to
// restore it into so that it lands where it was — the folder above the source whose folder the
// path starts with, or the source itself for a source copied as its contents. Nothing when no
// source of the target matches.
std::optional<std::filesystem::path> original_folder(const Target& target, std::string_view path);

// The example configuration `skarvel init` writes is offered when none is found; this is the
// path it is written to then: the XDG place (where the command line finds it without `-c`).
std::filesystem::path default_config_path();

} // namespace skarvel::desktop::model
