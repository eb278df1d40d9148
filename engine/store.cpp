#include "engine/store.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "engine/backends/local/store.hpp"
#include "engine/backends/rclone/store.hpp"
#include "engine/backends/ssh/store.hpp"
#include "engine/leftovers.hpp"
#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::store {
namespace {

namespace fs = std::filesystem;

// Says nothing: for a store that is only asked for its label.
class Silent final : public console::Console {
public:
  void out(std::string_view /*line*/) override {}
  void err(std::string_view /*line*/) override {}
  void tool() override {}
};

std::unique_ptr<Store> make(const Target& target, const process::Runner& runner,
                            console::Console& console) {
  switch (target.backend) {
  case Backend::ssh:
    return make_ssh_store(target, runner, console);
  case Backend::rclone:
  case Backend::ftp:
  case Backend::s3:
    return make_rclone_store(target, runner, console);
  case Backend::local:
    return make_local_store(target, runner, console);
  }
  return make_ssh_store(target, runner, console);
}

} // namespace

Result<void> Store::ready() const {
  if (m_unprepared) {
    return *m_unprepared;
  }
  return {};
}

Result<std::vector<std::vector<explore::Entry>>>
Store::entries_of(const std::vector<std::string>& names) {
  std::vector<std::vector<explore::Entry>> all;
  all.reserve(names.size());
  for (const auto& name : names) {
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

Result<std::optional<std::string>> Store::latest() { return std::optional<std::string>{}; }

void clear_leftovers(Store& store, DryRun dry_run) {
  leftovers::clear_local();
  if (dry_run == DryRun::no) {
    store.clear_stale_probes();
  }
}

bool Store::check_line(bool passed, std::string_view text) const {
  m_console.out(fmt::format("  {} {}", passed ? "✓" : "✗", text));
  return passed;
}

bool Store::check_sources() const {
  bool passed = true;
  for (const auto& source : m_target.sources) {
    const fs::path expanded = paths::expand_tilde(fs::path(source));
    // Metadata with symbolic links followed: a dangling link is a missing source.
    std::error_code ec;
    const bool exists = fs::exists(fs::status(expanded, ec));
    passed &= check_line(exists, "source " + text::lossy_utf8(expanded.native()));
  }
  return passed;
}

Result<std::unique_ptr<Store>> open(const Target& target, const process::Runner& runner,
                                    console::Console& console, Secrets policy,
                                    secrets::TargetSecrets* shared) {
  // Where only warnings and errors are wanted, the tools keep their output to themselves; their
  // last lines still reach our errors.
  std::unique_ptr<Store> store =
      make(target, console.relays_tools() ? runner : process::muted(runner), console);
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

std::string label(const Target& target) {
  Silent silent;
  return make(target, process::default_runner(), silent)->label();
}

} // namespace skarvel::store
