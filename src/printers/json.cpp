/*
 * Turns each event into one JSON object and writes it as a line. `Json::report` keeps the target
 * of the last `TargetStarted` and passes it with the event to `object`, which visits the event
 * twice: `TypeName` gives the "type" and `Fields` adds what is particular to that event.
 * `ordered_json` keeps keys in insertion order, so the order of the assignments here is the order
 * a reader of the output sees. The only state between events is the kept target, so events must be
 * reported in the order they happen.
 */
#include "src/printers/json.hpp"

#include <variant>

#include "src/commands/json.hpp"

namespace skarvel::printers {
namespace {

using nlohmann::ordered_json;

// `info` leaves the switch instead of returning, so the last line serves both it and a value
// outside the enumeration. Without a `default`, a compiler can still warn about a level that has
// no case.
std::string_view level_name(events::Level level) {
  switch (level) {
  case events::Level::ok:
    return "ok";
  case events::Level::warn:
    return "warn";
  case events::Level::fail:
    return "fail";
  case events::Level::info:
    break;
  }
  return "info";
}

// Built like `level_name`: `work` and a value outside the enumeration both end at the last line.
std::string_view step_name(events::Step step) {
  switch (step) {
  case events::Step::target:
    return "target";
  case events::Step::prune:
    return "prune";
  case events::Step::work:
    break;
  }
  return "work";
}

// An empty optional becomes an explicit null, so its key stays in the object. Fields that vanish
// when they have no value are guarded by an `if` in `Fields` instead. Both branches are wrapped
// because the conditional needs one common type.
template <typename T> ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The fields of each event after "type" and "target"; the type's name first.
struct Fields {
  // The caller's object, not a copy: the operators are const but still write through the
  // reference.
  ordered_json& json;

  void operator()(const events::TargetStarted& e) const {
    json["label"] = e.label;
    // The key is absent, not null, when there is no snapshot.
    if (e.snapshot) {
      json["snapshot"] = *e.snapshot;
    }
  }
  void operator()(const events::ToolStarted& e) const { json["argv"] = e.argv; }
  void operator()(const events::ToolOutput& e) const {
    json["stream"] = e.stream == events::Stream::out ? "stdout" : "stderr";
    json["line"] = e.line;
  }
  // With 10 bytes, 5 percent and nothing else known this gives
  // "bytes":10,"total":null,"files":null,"percent":5.
  void operator()(const events::Progress& e) const {
    json["bytes"] = e.bytes;
    json["total"] = optional_value(e.total);
    json["files"] = optional_value(e.files);
    json["percent"] = optional_value(e.percent);
  }
  void operator()(const events::Check& e) const {
    json["subject"] = e.subject;
    json["passed"] = e.passed;
    json["detail"] = e.detail;
  }
  void operator()(const events::Finding& e) const {
    json["level"] = level_name(e.level);
    json["text"] = e.text;
  }
  void operator()(const events::Resumed& e) const { json["from"] = e.from; }
  void operator()(const events::SnapshotMade& e) const {
    json["name"] = e.name;
    json["latest"] = e.latest;
    // Present only when something could not be read, so an empty list never appears.
    if (!e.unreadable.empty()) {
      json["unreadable"] = e.unreadable;
    }
  }
  // Adds no field, but must exist: `std::visit` compiles only if the visitor accepts each
  // alternative.
  void operator()(const events::NoSnapshot& /*e*/) const {}
  void operator()(const events::InterruptedRemoved& e) const {
    json["count"] = e.count;
    json["phase"] = e.phase == events::Phase::prune ? "prune" : "backup";
  }
  void operator()(const events::PrunePlanned& e) const {
    // The kept snapshots themselves, where `Pruned` below writes only how many there are.
    json["kept"] = e.kept;
    json["deleted"] = e.deleted;
    json["total"] = e.total;
    json["dry_run"] = e.dry_run;
  }
  void operator()(const events::SnapshotDeleted& e) const { json["name"] = e.name; }
  void operator()(const events::Pruned& e) const {
    // A number: kept {"k1", "k2"} and deleted {"d1"} give "kept":2,"deleted":["d1"].
    json["kept"] = e.kept.size();
    json["deleted"] = e.deleted;
  }
  void operator()(const events::Warning& e) const { json["message"] = e.message; }
  void operator()(const events::TargetDone& e) const {
    json["ok"] = e.ok;
    json["error"] = optional_value(e.error);
    json["seconds"] = e.seconds;
    json["files"] = optional_value(e.files);
    json["bytes_sent"] = optional_value(e.bytes_sent);
    json["bytes_copied"] = optional_value(e.bytes_copied);
    // The step tells where a target failed, so it is written only when `ok` is false; "error" is
    // there either way, as null when there is none.
    if (!e.ok) {
      json["step"] = step_name(e.step);
    }
    if (e.skipped) {
      json["skipped"] = *e.skipped;
    }
  }
  void operator()(const events::Difference& e) const { json["path"] = e.path; }
  void operator()(const events::Differences& e) const {
    json["folder"] = e.folder;
    json["count"] = e.count;
  }
  void operator()(const events::Skipped& e) const {
    json["source"] = e.source;
    json["reason"] = e.reason;
  }
  void operator()(const events::Compared& e) const {
    json["snapshot"] = e.snapshot;
    json["differences"] = e.differences;
  }
  void operator()(const events::Restored& e) const {
    json["snapshot"] = e.snapshot;
    json["to"] = e.to;
    json["dry_run"] = e.dry_run;
  }
  void operator()(const events::Vpn& e) const {
    json["connection"] = e.connection;
    json["already_up"] = e.already_up;
  }
  void operator()(const events::NoRetention& /*e*/) const {}
  void operator()(const events::NothingToDo& /*e*/) const {}
  void operator()(const events::Mounting& e) const {
    json["count"] = e.count;
    json["dir"] = e.dir;
  }
  void operator()(const events::Unmounted& e) const {
    json["dir"] = e.dir;
    json["dead"] = e.dead;
  }
  void operator()(const events::NotMounted& e) const { json["dir"] = e.dir; }
  void operator()(const events::HookStarted& e) const {
    json["when"] = events::key(e.point);
    json["command"] = e.command;
  }
  void operator()(const events::HookDone& e) const {
    json["when"] = events::key(e.point);
    json["command"] = e.command;
    json["ok"] = e.ok;
    // A negative code stands for no exit status and becomes null, while 0 is a real status and is
    // written as 0.
    json["exit"] = e.code >= 0 ? ordered_json(e.code) : ordered_json(nullptr);
    json["timed_out"] = e.timed_out;
    json["seconds"] = e.seconds;
    json["error"] = optional_value(e.error);
  }
};

// Chooses by the type of the event alone and reads none of its values. The names are part of the
// output and do not follow the C++ names: `ToolStarted` is "command", `TargetDone` is "done".
// There is no catch-all here or in `Fields`, so an event type added to the variant does not
// compile until both handle it. The views point to string literals, which live as long as the
// program.
struct TypeName {
  std::string_view operator()(const events::TargetStarted& /*e*/) const { return "target"; }
  std::string_view operator()(const events::ToolStarted& /*e*/) const { return "command"; }
  std::string_view operator()(const events::ToolOutput& /*e*/) const { return "output"; }
  std::string_view operator()(const events::Progress& /*e*/) const { return "progress"; }
  std::string_view operator()(const events::Check& /*e*/) const { return "check"; }
  std::string_view operator()(const events::Finding& /*e*/) const { return "finding"; }
  std::string_view operator()(const events::Resumed& /*e*/) const { return "resumed"; }
  std::string_view operator()(const events::SnapshotMade& /*e*/) const { return "snapshot"; }
  std::string_view operator()(const events::NoSnapshot& /*e*/) const { return "no_snapshot"; }
  std::string_view operator()(const events::InterruptedRemoved& /*e*/) const {
    return "interrupted_removed";
  }
  std::string_view operator()(const events::PrunePlanned& /*e*/) const { return "prune_plan"; }
  std::string_view operator()(const events::SnapshotDeleted& /*e*/) const { return "deleted"; }
  std::string_view operator()(const events::Pruned& /*e*/) const { return "pruned"; }
  std::string_view operator()(const events::Warning& /*e*/) const { return "warning"; }
  std::string_view operator()(const events::TargetDone& /*e*/) const { return "done"; }
  std::string_view operator()(const events::Difference& /*e*/) const { return "difference"; }
  std::string_view operator()(const events::Differences& /*e*/) const { return "differences"; }
  std::string_view operator()(const events::Skipped& /*e*/) const { return "skipped"; }
  std::string_view operator()(const events::Compared& /*e*/) const { return "compared"; }
  std::string_view operator()(const events::Restored& /*e*/) const { return "restored"; }
  std::string_view operator()(const events::Vpn& /*e*/) const { return "vpn"; }
  std::string_view operator()(const events::NoRetention& /*e*/) const { return "no_retention"; }
  std::string_view operator()(const events::NothingToDo& /*e*/) const { return "nothing_to_do"; }
  std::string_view operator()(const events::Mounting& /*e*/) const { return "mounting"; }
  std::string_view operator()(const events::Unmounted& /*e*/) const { return "unmounted"; }
  std::string_view operator()(const events::NotMounted& /*e*/) const { return "not_mounted"; }
  std::string_view operator()(const events::HookStarted& /*e*/) const { return "hook"; }
  std::string_view operator()(const events::HookDone& /*e*/) const { return "hook_done"; }
};

} // namespace

std::optional<ordered_json> object(const events::Event& event,
                                   const std::optional<std::string>& target) {
  // Decided before anything is built, so a hidden tool leaves no partial object.
  if (const auto* started = std::get_if<events::ToolStarted>(&event); started && !started->shown) {
    return std::nullopt;
  }
  ordered_json json;
  // Must stay the first assignment, and the target the second, for the keys to come out in that
  // order.
  json["type"] = std::visit(TypeName{}, event);
  // A `TargetStarted` names its own target, which wins over the argument, so the result is right
  // even if the caller passes none or the previous one.
  if (const auto* started = std::get_if<events::TargetStarted>(&event)) {
    json["target"] = started->target;
  } else if (target) {
    json["target"] = *target;
  }
  std::visit(Fields{json}, event);
  return json;
}

void Json::report(const events::Event& event) {
  // The target is set before the object is made and is not cleared by `TargetDone`. Events before
  // the first `TargetStarted` thus have no "target", and those after a `TargetDone` still carry
  // its name until the next target starts.
  if (const auto* started = std::get_if<events::TargetStarted>(&event)) {
    m_target = started->target;
  }
  const auto json = object(event, m_target);
  if (!json) {
    return;
  }
  // `json_text` replaces what is not UTF-8, so it cannot fail on an event's text.
  if (const auto line = commands::json_text(*json)) {
    m_lines.out(*line);
  }
}

} // namespace skarvel::printers
