#include "engine/store.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/backends.hpp"
#include "engine/leftovers.hpp"
#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::store {
namespace {

namespace fs = std::filesystem;

// Hears nothing: for a store that is only asked for its label.
class Silent final : public events::Sink {
public:
  void report(const events::Event& /*event*/) override {}
};

// A line of the tool `program` as an event, and the progress it tells where the tool is one
// whose meter is read.
void report_line(events::Sink& sink, std::string_view program, process::Channel channel,
                 std::string_view line) {
  sink.report(events::ToolOutput{channel == process::Channel::out ? events::Stream::out
                                                                  : events::Stream::err,
                                 std::string(line)});
  std::optional<transfer::Meter> meter;
  if (program == "rsync") {
    meter = transfer::read_rsync_meter(line);
  } else if (program == "rclone") {
    meter = transfer::read_rclone_meter(line);
  }
  if (meter) {
    sink.report(events::Progress{meter->bytes, meter->total, meter->files, meter->percent});
  }
}

// `command` as a store whose events go to `sink` runs it: the tools write where the sink says.
process::Command for_sink(process::Command command, events::Sink& sink) {
  switch (sink.tools()) {
  case events::Tools::terminal:
    return command;
  case events::Tools::tail:
    return process::muted(std::move(command));
  case events::Tools::events:
    break;
  }
  const std::string program =
      fs::path(command.argv.empty() ? "" : command.argv.front()).filename().string();
  return process::lined(std::move(command),
                        [&sink, program](process::Channel channel, std::string_view line) {
                          report_line(sink, program, channel, line);
                        });
}

// The runner of a store whose events go to `sink`.
process::Runner runner_for(const process::Runner& runner, events::Sink& sink) {
  if (sink.tools() == events::Tools::terminal) {
    return runner;
  }
  return
      [runner, &sink](const process::Command& command) { return runner(for_sink(command, sink)); };
}

// What a walk of a source found that this user cannot read: how many files and folders, the
// first few, and whether it ran out of time before it was through.
struct Unread {
  std::size_t count = 0;
  std::vector<std::string> first;
  bool stopped = false;
};

// How long `verify` looks for what cannot be read, over all of a target's sources.
constexpr std::chrono::seconds unread_budget{10};
constexpr std::size_t unread_named = 3;

void note_unread(Unread& unread, const fs::path& path) {
  ++unread.count;
  if (unread.first.size() < unread_named) {
    unread.first.push_back(text::lossy_utf8(path.native()));
  }
}

// Walks `path` (not through symbolic links) for files this user cannot read and folders it
// cannot list, until `deadline`. An unreadable folder counts once; what is inside is unknown.
void find_unread(const fs::path& path, const fs::file_status& status, Unread& unread,
                 std::chrono::steady_clock::time_point deadline) {
  if (unread.stopped || std::chrono::steady_clock::now() > deadline) {
    unread.stopped = true;
    return;
  }
  if (fs::is_regular_file(status)) {
    if (::access(path.c_str(), R_OK) != 0) {
      note_unread(unread, path);
    }
    return;
  }
  if (!fs::is_directory(status)) {
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec || ::access(path.c_str(), R_OK | X_OK) != 0) {
    note_unread(unread, path);
    return;
  }
  // In name order, as rsync goes, so that the first named are the first it meets.
  std::vector<std::pair<fs::path, fs::file_status>> entries;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status entry = it->symlink_status(entry_ec);
    if (!entry_ec) {
      entries.emplace_back(it->path(), entry);
    }
  }
  std::ranges::sort(entries, {}, [](const auto& entry) { return entry.first; });
  for (const auto& [entry_path, entry_status] : entries) {
    find_unread(entry_path, entry_status, unread, deadline);
  }
}

std::string user_name() {
  const struct passwd* account = ::getpwuid(::geteuid());
  return account != nullptr ? std::string(account->pw_name) : std::to_string(::geteuid());
}

} // namespace

Result<void> Store::restore(std::string_view name, const std::vector<std::string>& paths,
                            const std::filesystem::path& to, DryRun dry_run) {
  SKARVEL_TRY(ready());
  // Every path is looked up first, so that nothing is copied when one is missing.
  SKARVEL_TRY(check_no_link_above(name, paths));
  return copy_out(name, paths, to, dry_run);
}

Result<void> Store::ready() const {
  if (m_unprepared) {
    // Returns a copy, so later operations get the same error again.
    return *m_unprepared;
  }
  return {};
}

Result<std::vector<std::vector<explore::Entry>>>
Store::entries_of(const std::vector<std::string>& names) {
  std::vector<std::vector<explore::Entry>> all;
  all.reserve(names.size());
  for (const auto& name : names) {
    // The first failure ends the loop, so a successful result has one element per name, at the
    // same index.
    SKARVEL_TRY_ASSIGN(auto entries, this->entries(name, "", explore::Depth::all));
    all.push_back(std::move(entries));
  }
  return all;
}

Result<void> Store::check_no_link_above(std::string_view name,
                                        const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    SKARVEL_TRY_ASSIGN(const auto link, link_above(name, path));
    if (link) {
      return Error::make("'{}' goes through the link '{}' in snapshot {} — restore the link "
                         "itself, or the folder it points to",
                         text::escape_name(path), text::escape_name(*link), name);
    }
  }
  return {};
}

Result<std::optional<std::string>> Store::read_latest() { return std::optional<std::string>{}; }

Result<Store::Owned> Store::check_owner(const owner::Owner& me) {
  SKARVEL_TRY_ASSIGN(const auto found, read_owner());
  if (!found) {
    return Owned::unowned;
  }
  if (found->machine != me.machine) {
    return owner::foreign(target().name, snapshot::snapshot_root(target()), *found);
  }
  return Owned::mine;
}

Result<std::vector<std::vector<std::string>>>
Store::deletion_batches(const std::vector<std::string>& names) {
  if (names.empty()) {
    return std::vector<std::vector<std::string>>{};
  }
  return std::vector<std::vector<std::string>>{names};
}

void clear_leftovers(Store& store, DryRun dry_run) {
  leftovers::clear_local();
  if (dry_run == DryRun::no) {
    store.clear_stale_probes();
  }
}

bool passed(const Checks& checks) {
  return std::ranges::all_of(checks, [](const auto& item) {
    if (const auto* check = std::get_if<events::Check>(&item)) {
      return check->passed;
    }
    return std::get<events::Finding>(item).level != events::Level::fail;
  });
}

bool report(events::Sink& sink, const Checks& checks) {
  for (const auto& item : checks) {
    std::visit([&sink](const auto& event) { sink.report(event); }, item);
  }
  return passed(checks);
}

std::vector<std::string> with_program(std::string program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::move(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool Store::check(Checks& checks, bool passed, std::string subject, std::string detail) {
  checks.emplace_back(events::Check{std::move(subject), passed, std::move(detail)});
  return passed;
}

bool Store::check_sources(Checks& checks) const {
  bool passed = true;
  const auto deadline = std::chrono::steady_clock::now() + unread_budget;
  for (const auto& source : m_target.sources) {
    const fs::path expanded = paths::expand_tilde(fs::path(source));
    // Metadata with symbolic links followed: a dangling link is a missing source.
    std::error_code ec;
    const fs::file_status status = fs::status(expanded, ec);
    const bool exists = fs::exists(status);
    const std::string shown = text::lossy_utf8(expanded.native());
    passed &= check(checks, exists, "source " + shown);
    Unread unread;
    if (exists) {
      find_unread(expanded, status, unread, deadline);
    }
    if (unread.count > 0) {
      checks.emplace_back(events::Finding{
          events::Level::warn,
          fmt::format(
              "{} file(s) in {} cannot be read by {}: {}{}{}", unread.count, shown, user_name(),
              fmt::join(unread.first, ", "), unread.count > unread.first.size() ? ", …" : "",
              unread.stopped ? fmt::format(" (stopped looking after {} s)", unread_budget.count())
                             : "")});
    } else if (unread.stopped) {
      checks.emplace_back(events::Finding{
          events::Level::warn, fmt::format("stopped looking for unreadable files in {} after {} s",
                                           shown, unread_budget.count())});
    }
  }
  return passed;
}

Result<std::unique_ptr<Store>> open(const Target& target, const process::Runner& runner,
                                    events::Sink& sink, Secrets policy,
                                    secrets::TargetSecrets* shared) {
  // Where only warnings and errors are wanted, the tools keep their output to themselves; their
  // last lines still reach our errors.
  std::unique_ptr<Store> store =
      backends::of(target.backend).make_store(target, runner_for(runner, sink), sink);
  store->m_real_tools = process::is_default(runner);
  std::optional<secrets::TargetSecrets> own;
  if (shared == nullptr) {
    shared = &own.emplace(target);
  }
  if (auto prepared = store->prepare(*shared); !prepared) {
    if (policy == Secrets::required) {
      return std::move(prepared).error();
    }
    store->m_unprepared = std::move(prepared).error();
  }
  return store;
}

std::string label(const Target& target) { return backends::of(target.backend).label(target); }

process::Command Store::for_tools(process::Command command) const {
  return for_sink(std::move(command), m_sink);
}

} // namespace skarvel::store
