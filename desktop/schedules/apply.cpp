/*
 * Brings the user's scheduler into line with a configuration's schedules and asks it when a
 * schedule runs next. Both apply and next_run first try `systemctl --user show-environment`, and
 * its answer decides between unit files and the crontab. For an apply, the checked schedules
 * become entries; the systemd path then compares the wanted unit texts with the marked files in
 * the unit folder, while the crontab path replaces one block in the listed text. Tools go through
 * the runner passed in, and a failed step returns at once, leaving the steps before it in place.
 */
#include "desktop/schedules/apply.hpp"

#include <unistd.h>

#include <map>
#include <ranges>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/schedules/entries.hpp"
#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::schedules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unit_prefix = "skarvel-schedule-";

// What a tool said last on stderr, trimmed: the reason it gives for failing.
std::string said(const process::Exit& exit) {
  // The search goes from the last line up and skips blank ones, so "first\nsecond\n\n" gives
  // "second".
  for (const std::string_view line : std::ranges::reverse_view(text::lines(exit.err))) {
    if (const auto trimmed = text::trim(line); !trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  // Blank stderr gives an empty string, which apply tests for so it can describe the exit status
  // instead.
  return {};
}

// Runs the tool and turns a failed start or a failed exit into an error in its words.
Result<process::Exit> run_tool(const process::Runner& runner, const process::Command& command,
                               std::string_view what) {
  auto exit = runner(command);
  // No Exit at all means the tool did not start, so there is no stderr to quote; a failed exit has
  // one.
  if (!exit) {
    return process::start_reason(exit.error()).context("could not start {}", what);
  }
  if (!exit->success()) {
    return process::with_cause(process::failure(what, *exit), said(*exit));
  }
  return std::move(*exit);
}

// The enabled schedules as entries, in file order, once every schedule has been checked.
Result<std::vector<Entry>> entries_of(const Config& config, const Setup& setup) {
  // Both paths go into line-based files. A newline in one would split the marker or the command,
  // and the marker would no longer read back equal to the path.
  if (text::has_control(setup.config.string()) || text::has_control(setup.program.string())) {
    return Error::make("the path {} or {} has a control character, which scheduler entries "
                       "cannot hold",
                       text::escape_name(setup.config.string()),
                       text::escape_name(setup.program.string()));
  }
  // This covers disabled schedules too: one that names an unknown target fails the apply even
  // though it would get no entry.
  SKARVEL_TRY(check(config, setup.config));
  std::vector<Entry> entries;
  for (const auto& schedule : config.schedules) {
    // A disabled schedule is left out here, and that is what makes its existing units or crontab
    // lines count as unwanted later.
    if (schedule.enabled) {
      entries.push_back({schedule, setup.config, setup.program});
    }
  }
  return entries;
}

// The units of ours for this configuration in the unit folder, by file name: only regular
// files (never a link) named skarvel-schedule-*.timer or .service whose marker names it.
Result<std::set<std::string>> units_of(const Setup& setup) {
  std::set<std::string> ours;
  std::error_code ec;
  fs::directory_iterator it(setup.unit_dir, ec);
  // No folder yet means no units yet. Other errors skip the loop and are returned after it.
  if (ec == std::errc::no_such_file_or_directory) {
    return ours;
  }
  // A failing increment also ends the loop, so ec has to be looked at again below; otherwise a
  // half-read folder would pass for a full list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name is tested before the content, so unrelated units in the folder are not opened.
    if (!name.starts_with(unit_prefix) ||
        !(name.ends_with(".timer") || name.ends_with(".service"))) {
      continue;
    }
    // symlink_status looks at the link itself, so a link stays out of the set. It has its own
    // error code because a file that vanishes meanwhile must not end the listing.
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::symlink_status(it->path(), status_ec))) {
      continue;
    }
    SKARVEL_TRY_ASSIGN(const std::string text, io::read_file(it->path()), "could not read {}",
                       it->path().string());
    // A file without a marker gives nullopt, which equals no path; units of another configuration
    // differ in the path and are passed over as well.
    if (marked_config(text) == setup.config.string()) {
      ours.insert(name);
    }
  }
  if (ec) {
    return Error::from_errno(ec.value()).context("could not list {}", setup.unit_dir.string());
  }
  return ours;
}

void report_none(const std::vector<Entry>& entries, const Setup& setup, const Report& report) {
  // This is a message, not an exit: with no entries the apply still goes on to take away the old
  // ones.
  if (entries.empty()) {
    report(fmt::format("no enabled schedules in {}", setup.config.string()));
  }
}

process::Command systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return process::captured("systemctl", args);
}

Result<void> apply_systemd(const std::vector<Entry>& entries, const Setup& setup,
                           const process::Runner& runner, const Report& report) {
  report("using systemd user timers");
  report_none(entries, setup, report);
  SKARVEL_TRY_ASSIGN(const std::set<std::string> existing, units_of(setup));

  std::map<std::string, std::string> wanted; // file name → text
  std::vector<std::string> timers;
  // The file name depends on the configuration path and the schedule's name, not on its time, so
  // moving a schedule from 02:30 to 03:15 rewrites the same two files.
  for (const auto& entry : entries) {
    const std::string name = unit_name(setup.config, entry.schedule.name);
    wanted[name + ".timer"] = timer_unit(entry);
    wanted[name + ".service"] = service_unit(entry);
    timers.push_back(name + ".timer");
  }

  // All names are tested before the first write, so a clash with someone else's file leaves the
  // folder as it was. symlink_status makes a dangling link count as a file that is there.
  for (const auto& [name, text] : wanted) {
    std::error_code ec;
    if (!existing.contains(name) && fs::exists(fs::symlink_status(setup.unit_dir / name, ec))) {
      return Error::make("{} is there already and is not a unit skarvel-desktop made for {}; "
                         "nothing was changed",
                         (setup.unit_dir / name).string(), setup.config.string());
    }
  }
  if (!wanted.empty()) {
    SKARVEL_TRY(io::make_private_dirs(setup.unit_dir));
  }
  for (const auto& [name, text] : wanted) {
    const fs::path path = setup.unit_dir / name;
    if (existing.contains(name)) {
      // A file that cannot be read back is treated as changed and written again.
      if (auto old = io::read_file(path); old && *old == text) {
        report(fmt::format("unchanged {}", path.string()));
        continue;
      }
    }
    // If a write fails, the files written before it stay. They carry the marker, so the next apply
    // recognises them as its own and carries on.
    SKARVEL_TRY(io::write_private(path, text, io::Links::refuse), "could not write {}",
                path.string());
    report(fmt::format("wrote {}", path.string()));
  }

  // A timer that goes is stopped while its files are still there for systemd to read.
  std::vector<std::string> stale;
  // What is ours but no longer wanted is stale: renaming a schedule leaves both files under its
  // old name here.
  for (const auto& name : existing) {
    if (!wanted.contains(name)) {
      stale.push_back(name);
    }
  }
  for (const auto& name : stale) {
    if (name.ends_with(".timer")) {
      SKARVEL_TRY(run_tool(runner, systemctl({"disable", "--now", name}),
                           "systemctl --user disable --now"));
      report(fmt::format("disabled {}", name));
    }
  }
  for (const auto& name : stale) {
    const fs::path path = setup.unit_dir / name;
    std::error_code ec;
    // remove returns false without an error when the file is already gone, which is as good as
    // removed.
    if (!fs::remove(path, ec) && ec) {
      return Error::from_errno(ec.value()).context("could not remove {}", path.string());
    }
    report(fmt::format("removed {}", path.string()));
  }

  // The reload comes after the writes and removals and before enabling, since systemd works from
  // the units it has loaded. It also runs when the files were unchanged, which covers an earlier
  // apply that stopped before this step.
  if (!wanted.empty() || !stale.empty()) {
    SKARVEL_TRY(run_tool(runner, systemctl({"daemon-reload"}), "systemctl --user daemon-reload"));
  }
  // Unchanged timers are enabled too, which brings back one that was disabled by hand.
  for (const auto& timer : timers) {
    SKARVEL_TRY(
        run_tool(runner, systemctl({"enable", "--now", timer}), "systemctl --user enable --now"));
    report(fmt::format("enabled {}", timer));
  }
  return {};
}

Result<void> apply_cron(std::string_view listed, const std::vector<Entry>& entries,
                        const Setup& setup, const process::Runner& runner, const Report& report) {
  // The listed text is parsed before anything is installed, so a damaged block ends the apply with
  // the crontab untouched.
  SKARVEL_TRY_ASSIGN(const Crontab crontab, read_crontab(listed, setup.config),
                     "could not update the crontab");
  const std::string block = cron_block(setup.config, entries);
  const std::string updated = write_crontab(crontab, block);
  // Equal text means there is nothing to install, and `crontab -` is not run.
  if (updated != listed) {
    // `crontab -` replaces the whole table with its input, so the input has to carry the user's
    // other lines as well.
    auto command = process::captured("crontab", {"-"});
    command.in = process::In::data;
    command.input = updated;
    SKARVEL_TRY(run_tool(runner, command, "crontab -"),
                "could not install the new crontab (the old one is in force)");
  }
  // The reports come after the install, so they do not announce entries that failed to go in.
  std::set<std::string> kept;
  for (const auto& entry : entries) {
    const std::string line = cron_line(entry);
    const auto old = crontab.entries.find(entry.schedule.name);
    // Whole lines are compared, so a new time, target or program path counts as "wrote".
    const bool same = old != crontab.entries.end() && old->second == line;
    report(fmt::format("{} crontab entry for schedule '{}': {}", same ? "unchanged" : "wrote",
                       entry.schedule.name, cron_time(entry.schedule)));
    kept.insert(entry.schedule.name);
  }
  // These lines are gone already, because the new block was built without them; the loop just
  // reports it.
  for (const auto& [name, line] : crontab.entries) {
    if (!kept.contains(name)) {
      report(fmt::format("removed crontab entry for schedule '{}'", name));
    }
  }
  return {};
}

// Links are followed here, so a linked program counts, while a folder of that name does not.
// access then asks whether the user may execute it.
bool is_program(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

Result<Found> setup_for(const fs::path& config) {
  std::error_code ec;
  fs::path absolute = fs::absolute(config, ec);
  if (ec) {
    return Error::from_errno(ec.value()).context("could not make {} absolute", config.string());
  }
  SKARVEL_TRY_ASSIGN(Program program, find_program());
  SKARVEL_TRY_ASSIGN(fs::path unit_dir, user_unit_dir());
  // The path's text is what markers, crontab blocks and unit name hashes are made from, so
  // "/home/me/./a.toml" must become "/home/me/a.toml". Normalising is textual and does not resolve
  // links.
  return Found{{absolute.lexically_normal(), std::move(program.path), std::move(unit_dir)},
               program.where};
}

Result<void> check(const Config& config, const fs::path& path) {
  // The views point into the configuration's own strings, which outlive the set.
  std::set<std::string_view> names;
  for (const auto& schedule : config.schedules) {
    // The name is written into comment lines of the units and the crontab, where a newline would
    // start a line of its own.
    if (schedule.name.empty() || text::has_control(schedule.name)) {
      return Error::make("schedule '{}' needs a name without control characters",
                         text::escape_name(schedule.name));
    }
    // Two schedules of one name would share a unit name and a crontab entry, and the later would
    // overwrite the earlier.
    if (!names.insert(schedule.name).second) {
      return Error::make("two schedules are named '{}'", schedule.name);
    }
    if (config.target(schedule.target) == nullptr) {
      return Error::make("schedule '{}' names target '{}', which {} does not have", schedule.name,
                         text::escape_name(schedule.target), path.string());
    }
  }
  return {};
}

Result<Program> find_program() {
  std::error_code ec;
  // On Linux this link names the running executable. If it cannot be read, the search goes
  // straight to PATH and the error below uses the program's plain name.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && is_program(self.parent_path() / "skarvel")) {
    return Program{self.parent_path() / "skarvel", "installed beside skarvel-desktop"};
  }
  for (const auto& dir : paths::path_dirs()) {
    if (dir.is_absolute() && is_program(dir / "skarvel")) {
      return Program{(dir / "skarvel").lexically_normal(), "found on PATH"};
    }
  }
  return Error::make("the skarvel program is neither beside {} nor in a folder of PATH",
                     ec ? std::string("skarvel-desktop") : self.string());
}

Result<fs::path> user_unit_dir() {
  // A relative XDG_CONFIG_HOME is treated as if it were not set.
  if (const auto xdg = paths::env_value("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return fs::path(*xdg) / "systemd" / "user";
  }
  if (const auto home = paths::home_dir()) {
    return *home / ".config" / "systemd" / "user";
  }
  return Error("neither XDG_CONFIG_HOME nor HOME is set, so there is no folder for user units");
}

Result<void> apply(const Config& config, const Setup& setup, const process::Runner& runner,
                   const Report& report) {
  SKARVEL_TRY_ASSIGN(const std::vector<Entry> entries, entries_of(config, setup));

  // The scheduler is chosen before anything is written, so none is left half set up.
  const auto manager = runner(systemctl({"show-environment"}));
  if (manager && manager->success()) {
    return apply_systemd(entries, setup, runner, report);
  }
  // The reason is kept for the messages below: why systemctl did not start, else its last words on
  // stderr, else its exit status.
  std::string no_manager;
  if (!manager) {
    no_manager = process::start_reason(manager.error()).message();
  } else if (no_manager = said(*manager); no_manager.empty()) {
    no_manager = process::failure("show-environment", *manager).message();
  }

  const auto listed = runner(process::captured("crontab", {"-l"}));
  if (!listed) {
    return Error::make("no scheduler found — no systemd user manager (systemctl --user: {}) and "
                       "no crontab program ({}); nothing was written",
                       no_manager, process::start_reason(listed.error()).message());
  }
  std::string current;
  // Only success or the "no crontab for" message may give a text to build on. Taking another
  // failure for an empty crontab would replace the user's lines with our block alone.
  if (listed->success()) {
    current = listed->out;
  } else if (said(*listed).starts_with("no crontab for ")) {
    // The user has none yet: an empty one.
  } else {
    return process::with_cause(process::failure("crontab -l", *listed), said(*listed))
        .context("could not read the crontab; nothing was written");
  }
  report(fmt::format("using the crontab (no systemd user manager: {})", no_manager));
  report_none(entries, setup, report);
  return apply_cron(current, entries, setup, runner, report);
}

Result<std::optional<std::time_t>> next_run(const Setup& setup, const Schedule& schedule,
                                            const process::Runner& runner, std::time_t now) {
  if (const auto manager = runner(systemctl({"show-environment"})); manager && manager->success()) {
    SKARVEL_TRY_ASSIGN(const auto shown,
                       run_tool(runner,
                                systemctl({"--timestamp=unix", "show", "--value",
                                           "--property=NextElapseUSecRealtime",
                                           unit_name(setup.config, schedule.name) + ".timer"}),
                                "systemctl --user show"));
    // A timer that systemd has not loaded prints an empty value, which reads as no next run.
    return read_next_elapse(shown.out);
  }
  const auto listed = runner(process::captured("crontab", {"-l"}));
  // No crontab program and no crontab yet both mean no entry, not an error.
  if (!listed || (!listed->success() && said(*listed).starts_with("no crontab for "))) {
    return std::optional<std::time_t>();
  }
  if (!listed->success()) {
    return process::with_cause(process::failure("crontab -l", *listed), said(*listed));
  }
  SKARVEL_TRY_ASSIGN(const Crontab crontab, read_crontab(listed->out, setup.config));
  const auto line = crontab.entries.find(schedule.name);
  if (line == crontab.entries.end()) {
    return std::optional<std::time_t>();
  }
  // The time comes from the installed line, not from `schedule`, so an edit that has not been
  // applied does not show up here.
  const auto time = read_cron_time(line->second);
  if (!time) {
    return std::optional<std::time_t>();
  }
  return std::optional<std::time_t>(schedules::next_run(*time, now));
}

} // namespace skarvel::schedules
