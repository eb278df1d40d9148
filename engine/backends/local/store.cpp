#include "engine/backends/local/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/backends/local/backend.hpp"
#include "engine/backends/local/cow.hpp"
#include "engine/backends/rsync/cow.hpp"
#include "engine/backends/rsync/explore.hpp"
#include "engine/backends/rsync/probe.hpp"
#include "engine/backends/rsync/restore.hpp"
#include "engine/backends/rsync/rsync.hpp"
#include "engine/explore.hpp"
#include "engine/io.hpp"
#include "engine/leftovers.hpp"
#include "engine/owner.hpp"
#include "engine/paths.hpp"
#include "engine/probe.hpp"
#include "engine/restore.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"
#include "engine/transfer.hpp"

namespace skarvel::store {
namespace {

namespace fs = std::filesystem;

// Gives each folder under `dir` that its owner cannot read or enter read, write and search for
// its owner, and each file its owner cannot read owner read, so that a later rsync can use the
// tree as its basis: a source that could not be read is copied with its mode 000 (a folder
// empty; a file as the earlier snapshot held it). Root reads everything anyway, and nothing is
// changed then. What cannot be changed is left to rsync to report.
void make_readable(const fs::path& dir) {
  if (::geteuid() == 0) {
    return;
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    const bool folder = fs::is_directory(status);
    const fs::perms wanted =
        folder ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_read;
    if ((folder || fs::is_regular_file(status)) && (status.permissions() & wanted) != wanted) {
      fs::permissions(it->path(), folder ? fs::perms::owner_all : fs::perms::owner_read,
                      fs::perm_options::add, ec);
      ec.clear();
    }
    if (folder) {
      make_readable(it->path());
    }
  }
}

// The link that becomes `latest`: made beside it, then renamed over it.
constexpr const char* new_latest = ".latest.new";

// The target as rsync and the snapshot paths see it: `dest` with "~" expanded.
Target expanded(const Target& target) {
  Target copy = target;
  copy.dest = paths::expand_tilde(fs::path(target.dest)).native();
  return copy;
}

// `dest` without its trailing slashes; the root keeps its one slash.
std::string without_trailing_slashes(const std::string& dest) {
  const std::string_view stripped = text::strip_trailing_slashes(dest);
  return stripped.empty() && !dest.empty() ? std::string("/") : std::string(stripped);
}

// Renames `from` to `to` inside `dir` unless `to` exists in any form: 0, or the errno value
// (EEXIST when the name is taken).
int rename_unless_taken(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system that cannot refuse by itself. We hold the target's lock, so no run of ours
  // can take the name between the look and the rename.
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  if (errno != ENOENT) {
    return errno;
  }
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Whether the file system of the open, empty directory `dir` takes names that differ only in
// case for one: the second of two such names, made exclusively, then finds the first. On such a
// disk rsync writes one source file over another and reports success. Nothing when the test
// files could not be made; whatever stopped them stops the backup too, in rsync's words.
std::optional<bool> folds_case(int dir) {
  const io::Fd lower(::openat(dir, "case", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!lower) {
    return std::nullopt;
  }
  const io::Fd upper(::openat(dir, "CASE", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (upper) {
    return false;
  }
  return errno == EEXIST ? std::optional(true) : std::nullopt;
}

class LocalStore final : public Store {
public:
  LocalStore(const Target& target, const process::Runner& runner, events::Sink& sink)
      : Store(target, runner, sink), m_resolved(expanded(target)),
        m_dest(without_trailing_slashes(m_resolved.dest)),
        m_root(snapshot::snapshot_root(m_resolved)) {}

  std::string label() const override { return local::label(target()); }

  Checks verify() override {
    Checks checks;
    check_sources(checks);
    if (auto prepared = ready(); !prepared) {
      check(checks, false, prepared.error().message());
      return checks;
    }
    const auto place = examine();
    if (!place) {
      check(checks, false, place.error().message());
      return checks;
    }
    const std::string& folder = *place == Place::root_exists ? m_root : m_dest;
    if (*place == Place::root_to_create) {
      check(checks, true, "dest on a mounted drive", m_dest);
    }
    const bool writable = ::access(folder.c_str(), W_OK | X_OK) == 0;
    check(checks, writable, writable ? "dest writable" : "dest not writable", folder);
    return checks;
  }

  Result<std::vector<std::string>> list() override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY_ASSIGN(const Place place, examine());
    if (place == Place::root_to_create) {
      return std::vector<std::string>{};
    }
    SKARVEL_TRY_ASSIGN(const io::Fd root, open_root(), "could not list {}", m_root);
    SKARVEL_TRY_ASSIGN(const auto entries, io::read_dir(root.get()), "could not list {}", m_root);
    // Only folders: a link named like a snapshot is nothing that was backed up here, and a
    // deletion or a restore must never reach through it.
    std::vector<std::string_view> folders;
    for (const auto& entry : entries) {
      if (entry.directory) {
        folders.emplace_back(entry.name);
      }
    }
    return snapshot::newest_first(folders);
  }

  // The destination rule's two refusals: `dest` is missing, or an empty mount point.
  bool destination_absent() const override { return m_absent; }

  Capabilities capabilities() const override {
    return {.has_latest = true, .resumes = true, .hard_links = true};
  }

  std::vector<std::string> missing_sources() const override {
    return rsync::missing_sources(target());
  }

  Result<void> survey(std::string_view /*name*/) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY(examine());
    return {};
  }

  Result<Cleared> clear_for(std::string_view name) override {
    auto mode = snapshot_mode();
    if (!mode) {
      return std::move(mode).error();
    }
    m_mode = *mode;
    return Cleared{.resumed = clear_resume(name)};
  }

  Result<Roots> roots() override {
    SKARVEL_TRY(ready());
    Roots found{.where = m_dest, .roots = {}};
    const io::Fd dest(::open(m_dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dest) {
      if (errno == ENOENT) {
        return found;
      }
      return Error::from_errno(errno).context("could not list {}", m_dest);
    }
    SKARVEL_TRY_ASSIGN(const auto entries, io::read_dir(dest.get()), "could not list {}", m_dest);
    for (const auto& entry : entries) {
      if (!entry.directory) {
        continue;
      }
      const io::Fd folder(::openat(dest.get(), entry.name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      auto inside =
          folder ? io::read_dir(folder.get()) : Result<std::vector<io::DirEntry>>(Error(""));
      if (!inside) {
        continue;
      }
      std::vector<std::string_view> folders;
      for (const auto& in : *inside) {
        if (in.directory) {
          folders.emplace_back(in.name);
        }
      }
      Root root{.name = entry.name, .snapshots = snapshot::newest_first(folders)};
      const io::Fd file(::openat(folder.get(), std::string(owner::file_name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (file) {
        if (auto text = io::read_all(file.get(), owner::max_file_bytes)) {
          root.owner = owner::parse(*text);
        }
      }
      if (!root.snapshots.empty() || root.owner) {
        found.roots.push_back(std::move(root));
      }
    }
    std::ranges::sort(found.roots, {}, &Root::name);
    return found;
  }

  Result<std::optional<owner::Owner>> read_owner() override {
    SKARVEL_TRY(ready());
    const std::string path = fmt::format("{}/{}", m_root, owner::file_name);
    auto file = io::open_no_link(path, O_RDONLY | O_CLOEXEC);
    if (!file) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return std::optional<owner::Owner>();
      }
      return std::move(file).error().context("could not read {}", path);
    }
    SKARVEL_TRY_ASSIGN(const std::string text, io::read_all(file->get(), owner::max_file_bytes),
                       "could not read {}", path);
    return owner::parse(text);
  }

  Result<void> write_owner(const owner::Owner& me) override {
    SKARVEL_TRY(ready());
    SKARVEL_TRY(examine());
    SKARVEL_TRY_ASSIGN(const io::Fd dest, open_dest());
    SKARVEL_TRY(still_on(dest.get(), m_dest_device, m_dest));
    SKARVEL_TRY(io::make_private_dir(dest.get(), target().name), "could not create {}", m_root);
    const std::string path = fmt::format("{}/{}", m_root, owner::file_name);
    SKARVEL_TRY(io::write_private(path, owner::render(me), io::Links::refuse), "could not write {}",
                path);
    return {};
  }

  Result<void> begin(std::string_view name, std::optional<std::string>& resumed) override {
    return make_work_dir(name, resumed);
  }

  Result<void> transfer(std::string_view name, const std::optional<std::string>& resumed,
                        DryRun dry_run) override {
    SKARVEL_TRY(ready());
    // A copy-on-write snapshot is written into in place: nothing to link to. A file of several
    // names there (from a run that kept hard links) must not be written in place.
    const std::string into = dry_run == DryRun::yes ? snapshot::snapshot_dir(m_resolved, name)
                                                    : snapshot::incomplete_dir(m_resolved, name);
    const auto args =
        m_mode == cow::Mode::btrfs
            ? cow::into_subvolume(
                  rsync::build_args(m_resolved, into, std::nullopt, dry_run, rsync::Via::local),
                  target().hard_links || dry_run == DryRun::yes ? cow::Names::single
                                                                : cow::local::names_in(into))
            : rsync::backup_args(m_resolved, name, resumed, dry_run, rsync::Via::local);
    SKARVEL_TRY_ASSIGN(const process::Exit exit, rsync_shown(args));
    auto read = rsync::read_backup_exit(exit, sink(), target().on_unreadable == "keep");
    if (!read) {
      // rsync finds no work directory when the drive went away: that is the reason to give.
      if (dry_run == DryRun::no) {
        if (auto dest = open_dest(); dest) {
          SKARVEL_TRY(still_on(dest->get(), m_dest_device, m_dest));
        }
      }
      return std::move(read).error();
    }
    if (!read->empty() && dry_run == DryRun::no) {
      make_readable(fs::path(m_root) / fmt::format("{}{}", snapshot::incomplete_prefix, name));
    }
    set_unreadable(std::move(*read));
    set_transferred(rsync::sent(exit));
    return {};
  }

  Result<std::optional<std::vector<std::string>>> publish(std::string_view name) override {
    SKARVEL_TRY(finalize(std::string(name)));
    m_latest = std::string(name);
    return std::optional<std::vector<std::string>>{};
  }

  Cleared clear_interrupted() override {
    if (!ready()) {
      sink().report(events::Warning{"could not clean interrupted snapshot work dirs"});
      return {};
    }
    const io::Fd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      // A target never backed up has nothing to clean.
      if (errno != ENOENT) {
        sink().report(events::Warning{fmt::format(
            "could not clean interrupted snapshot work dirs: {}", Error::from_errno(errno))});
      }
      return {};
    }
    return {.removed = remove_work_dirs(root.get())};
  }

  Result<std::vector<std::vector<std::string>>>
  deletion_batches(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    // Only snapshots: never `latest`, a work directory or anything else in the root.
    for (const auto& name : names) {
      if (!snapshot::is_timestamp(name)) {
        return Error::make("refusing to delete '{}' in {}: not a snapshot name", name, m_root);
      }
    }
    // One batch: every snapshot gets its deletion name, on the disk, before any is removed, so
    // a deletion cut short (a crash, a pulled drive) leaves no listed snapshot with part of its
    // files, only work that the cleanup of interrupted runs removes.
    return Store::deletion_batches(names);
  }

  Result<void> hide(const std::vector<std::string>& batch) override {
    SKARVEL_TRY_ASSIGN(const io::Fd root, open_root(), "could not delete snapshots in {}", m_root);
    for (const auto& name : batch) {
      if (process::stop_requested()) {
        return Error("interrupted");
      }
      SKARVEL_TRY(hide_in(root.get(), name, hidden_name(name)), "could not delete snapshot {}",
                  name);
    }
    return {};
  }

  Result<void> sync_hidden() override {
    SKARVEL_TRY_ASSIGN(const io::Fd root, open_root(), "could not delete snapshots in {}", m_root);
    if (::fsync(root.get()) != 0) {
      return Error::from_errno(errno).context("could not delete snapshots in {}", m_root);
    }
    return {};
  }

  Result<void> purge(const std::vector<std::string>& batch) override {
    SKARVEL_TRY_ASSIGN(const io::Fd root, open_root(), "could not delete snapshots in {}", m_root);
    for (const auto& name : batch) {
      if (process::stop_requested()) {
        return Error("interrupted");
      }
      SKARVEL_TRY(remove_entry(root.get(), hidden_name(name)), "could not delete snapshot {}",
                  name);
    }
    return {};
  }

  Result<std::uint64_t> compare(std::string_view name) override {
    SKARVEL_TRY(ready());
    return rsync::read_comparison(
        runner()(
            process::captured("rsync", rsync::verify_args(m_resolved, name, rsync::Via::local))),
        sink());
  }

  Result<void> copy_out(std::string_view name, const std::vector<std::string>& paths,
                        const fs::path& to, DryRun dry_run) override {
    const auto args = rsync::restore_args(m_resolved, name, paths, to, dry_run, rsync::Via::local);
    SKARVEL_TRY_ASSIGN(const process::Exit exit, rsync_shown(args, dry_run));
    return rsync::read_restore_exit(exit, sink());
  }

  Result<std::optional<std::string>> link_above(std::string_view name,
                                                std::string_view path) override {
    for (const auto& parent : explore::parents(path)) {
      const std::string full = fmt::format("{}/{}/{}", m_root, name, parent);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
          break;
        }
        return Error::from_errno(errno).context("could not examine {}", full);
      }
      if (S_ISLNK(st.st_mode)) {
        return std::optional<std::string>{parent};
      }
      if (!S_ISDIR(st.st_mode)) {
        break;
      }
    }
    return std::optional<std::string>{};
  }

  std::string landing(std::string_view source) const override { return rsync::landing(source); }

  Result<std::vector<explore::Entry>> entries(std::string_view name, std::string_view path,
                                              explore::Depth depth) override {
    SKARVEL_TRY(ready());
    const std::string dir = fmt::format("{}/{}", m_root, name);
    const auto missing = [&] {
      return Error::make("no '{}' in snapshot {}", text::escape_name(path), name);
    };
    // Never through a link: it would lead out of the snapshot.
    for (const auto& parent : explore::parents(path)) {
      struct stat st {};
      if (::lstat(fmt::format("{}/{}", dir, parent).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return missing();
      }
    }
    const std::string full = path.empty() ? dir : fmt::format("{}/{}", dir, path);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        return missing();
      }
      return Error::from_errno(errno).context("could not examine {}", full);
    }
    SKARVEL_TRY_ASSIGN(const process::Exit exit,
                       captured("find", rsync::find_args(full, S_ISDIR(st.st_mode), depth)));
    return rsync::parse_find(exit.out);
  }

  Result<std::vector<explore::Change>> changes(std::string_view old_name,
                                               std::string_view new_name) override {
    SKARVEL_TRY(ready());
    auto exit = runner()(
        process::captured("rsync", rsync::diff_args(snapshot::snapshot_dir(m_resolved, old_name),
                                                    snapshot::snapshot_dir(m_resolved, new_name))));
    if (!exit) {
      return rsync::start_error(exit.error());
    }
    if (exit->code != 0) {
      return process::with_cause(process::failure("rsync", *exit),
                                 text::trim(text::lossy_utf8(exit->err)));
    }
    return rsync::parse_itemized(text::lossy_utf8(exit->out));
  }

  Result<explore::Usage> usage(const std::vector<std::string>& names) override {
    SKARVEL_TRY(ready());
    if (names.empty()) {
      return explore::Usage{};
    }
    std::vector<std::string> dirs;
    dirs.reserve(names.size());
    for (const auto& name : names) {
      dirs.push_back(fmt::format("{}/{}", m_root, name));
    }
    // Subvolume snapshots share blocks, not inodes: btrfs tells what each holds alone.
    if (const auto root = open_root();
        root && std::ranges::any_of(names, [&](const std::string& name) {
          return cow::local::is_subvolume(root->get(), name);
        })) {
      SKARVEL_TRY_ASSIGN(const process::Exit exit, captured("btrfs", cow::du_args(dirs, m_root)));
      return cow::read_du(exit.out, names);
    }
    SKARVEL_TRY_ASSIGN(const process::Exit exit, captured("find", rsync::usage_args(dirs)));
    return rsync::parse_usage(exit.out, names);
  }

  Result<void> mount(const fs::path& /*dir*/, const std::vector<std::string>& /*names*/) override {
    SKARVEL_TRY(ready());
    sink().report(events::NotMounted{target().name, m_root});
    return {};
  }

  Result<std::optional<std::string>> read_latest() override {
    // This run's finalize pointed it there, under the lock still held.
    if (m_latest) {
      return m_latest;
    }
    SKARVEL_TRY(ready());
    const io::Fd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      if (errno == ENOENT) {
        return std::optional<std::string>{};
      }
      return Error::from_errno(errno).context("could not open {}", m_root);
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(root.get(), "latest", link.data(), link.size());
    if (n < 0) {
      // No link yet, or something else by that name: nothing that names a snapshot.
      if (errno == ENOENT || errno == EINVAL) {
        return std::optional<std::string>{};
      }
      return Error::from_errno(errno).context("could not read {}/latest", m_root);
    }
    link.resize(static_cast<std::size_t>(n));
    return snapshot::latest_name(link);
  }

  void clear_stale_probes() override {
    if (!ready()) {
      return;
    }
    // Where `probe` makes its folder: the snapshot root, or `dest` before there is one.
    for (const std::string* folder : {&m_root, &m_dest}) {
      const io::Fd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir) {
        leftovers::clear_probe_folders(dir.get());
      }
    }
  }

  Checks probe() override {
    if (auto prepared = ready(); !prepared) {
      return probe::findings({{probe::Level::fails, "nothing probed: " + prepared.error().head()}});
    }
    leftovers::clear_local();
    clear_stale_probes();
    const auto place = examine();
    if (!place) {
      return probe::findings({{probe::Level::fails, "nothing probed: " + place.error().message()}});
    }
    // In the snapshot root once there is one, else in `dest`: the file system the backups go to.
    const std::string& folder = *place == Place::root_exists ? m_root : m_dest;
    const io::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string leaf = probe::folder_name();
    if (!dir || ::mkdirat(dir.get(), leaf.c_str(), 0700) != 0) {
      return probe::findings(
          {{probe::Level::fails, fmt::format("could not make a test folder in {}: {}", folder,
                                             Error::from_errno(errno))}});
    }
    const std::string path = fmt::format("{}/{}", folder, leaf);
    std::vector<probe::Finding> findings;
    const auto version = runner()(process::captured("rsync", {"--version"}));
    findings.push_back(rsync::version_finding(version && version->code == 0 ? version->out : ""));
    findings.push_back(probe::link_finding(link_in(path)));
    if (target().snapshots != Snapshots::hardlinks) {
      const io::Fd test(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const auto allowed = test ? cow::local::try_in(runner(), test.get(), path) : cow::Allowed{};
      for (auto& finding : cow::findings(target().snapshots, allowed, cow::local::user_name())) {
        findings.push_back(std::move(finding));
      }
    }
    if (const io::Fd test(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        test && folds_case(test.get()).value_or(false)) {
      findings.push_back(probe::folded_case_finding());
    }
    if (!process::stop_requested()) {
      findings.push_back(rsync::test_metadata(runner(), m_resolved, path, rsync::Via::local, {}));
    }
    struct statvfs space {};
    // A file system without a size (ramfs) reports no blocks at all: no figure then.
    if (::statvfs(path.c_str(), &space) == 0 && space.f_blocks > 0) {
      findings.push_back(
          probe::free_space_finding(std::uint64_t{space.f_bavail} * space.f_frsize, folder));
    }
    if (auto gone = io::remove_tree(dir.get(), leaf); !gone) {
      sink().report(events::Warning{
          fmt::format("could not remove the test folder {}: {}", path, gone.error())});
    }
    return probe::findings(findings);
  }

protected:
  // Nothing to resolve: a local target has no secrets. Only a `dest` that is still relative
  // after "~" expansion (HOME unset or relative) is refused, since rsync would then read it
  // against the working directory, or as a host when it holds a ':'.
  Result<void> prepare(secrets::TargetSecrets& /*held*/) override {
    if (!fs::path(m_dest).is_absolute()) {
      return Error::make("target '{}': dest '{}' is not an absolute path", target().name,
                         m_resolved.dest);
    }
    return {};
  }

private:
  // What the destination rule found: the snapshot root is there, or it is still to be made on
  // a drive that is mounted.
  enum class Place { root_exists, root_to_create };

  // The rule that keeps backups off an unplugged drive: `dest` must exist, and unless the
  // snapshot root in it does, `dest` must not be on the file system of "/" — an empty mount
  // point is a folder of the system disk. Nothing is created here. The file system `dest` was
  // found on is kept, for `still_on`.
  Result<Place> examine() {
    struct stat dest {};
    if (::stat(m_dest.c_str(), &dest) != 0) {
      if (errno == ENOENT) {
        m_absent = true;
        return Error::make("destination {} does not exist — is the disk mounted?", m_dest);
      }
      return Error::from_errno(errno).context("could not examine destination {}", m_dest);
    }
    if (!S_ISDIR(dest.st_mode)) {
      return Error::make("destination {} is not a directory", m_dest);
    }
    m_dest_device = dest.st_dev;
    struct stat root {};
    if (::stat(m_root.c_str(), &root) == 0) {
      if (!S_ISDIR(root.st_mode)) {
        return Error::make("{} is not a directory", m_root);
      }
      return Place::root_exists;
    }
    if (errno != ENOENT) {
      return Error::from_errno(errno).context("could not examine {}", m_root);
    }
    struct stat system {};
    if (::stat("/", &system) != 0) {
      return Error::from_errno(errno).context("could not examine /");
    }
    if (system.st_dev == dest.st_dev) {
      m_absent = true;
      return Error::make("destination {} is on the system disk, not on a mounted drive — mount "
                         "the drive, or create {} once to back up to this folder anyway",
                         m_dest, m_root);
    }
    return Place::root_to_create;
  }

  Result<io::Fd> open_root() const {
    io::Fd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      return Error::from_errno(errno);
    }
    return root;
  }

  // Fails unless the open folder `dir` (at `path`) is on the file system `expected`: a drive
  // unplugged since leaves its mount point, a folder of the system disk, in its place.
  static Result<void> still_on(int dir, std::optional<dev_t> expected, const std::string& path) {
    struct stat now {};
    if (::fstat(dir, &now) != 0) {
      return Error::from_errno(errno).context("could not examine {}", path);
    }
    if (!expected || now.st_dev != *expected) {
      return Error::make("destination {} is no longer on the file system the backup started on "
                         "— was the drive unplugged?",
                         path);
    }
    return {};
  }

  // The snapshot root in the open `dest`.
  Result<io::Fd> open_root_in(int dest) const {
    io::Fd root(::openat(dest, target().name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      return Error::from_errno(errno).context("could not open {}", m_root);
    }
    return root;
  }

  Result<io::Fd> open_dest() const {
    io::Fd dest(::open(m_dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dest) {
      return Error::from_errno(errno).context("could not open destination {}", m_dest);
    }
    return dest;
  }

  // The snapshot root and the work directory of `name`, both private, on the drive that the
  // destination rule passed; rsync makes no folder there. A file system that folds case is
  // refused before anything is copied.
  Result<void> make_work_dir(std::string_view name, std::optional<std::string>& resumed) {
    SKARVEL_TRY_ASSIGN(const io::Fd dest, open_dest());
    SKARVEL_TRY(still_on(dest.get(), m_dest_device, m_dest));
    SKARVEL_TRY(io::make_private_dir(dest.get(), target().name), "could not create {}", m_root);
    SKARVEL_TRY_ASSIGN(const io::Fd root, open_root_in(dest.get()));
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) {
      return Error::from_errno(errno).context("could not examine {}", m_root);
    }
    m_root_device = st.st_dev;
    SKARVEL_TRY(refuse_folded_case(root.get()));
    const std::string work = fmt::format("{}{}", snapshot::incomplete_prefix, name);
    if (m_mode == cow::Mode::btrfs) {
      return make_work_subvolume(root.get(), work, resumed);
    }
    SKARVEL_TRY(io::make_private_dir(root.get(), work), "could not create {}/{}", m_root, work);
    return {};
  }

  // The work subvolume `work` in `root`: the one an interrupted run left (`resumed`, or `work`
  // itself), continued into since nothing else shares its blocks' changes; else a snapshot of
  // the complete snapshot `latest` names, or an empty one. A leftover that is no subvolume (a
  // hard-link run's) is removed, and `resumed` cleared.
  Result<void> make_work_subvolume(int root, const std::string& work,
                                   std::optional<std::string>& resumed) {
    if (cow::local::is_subvolume(root, work)) {
      if (resumed) {
        SKARVEL_TRY(remove_entry(root, fmt::format("{}{}", snapshot::incomplete_prefix, *resumed)));
        resumed.reset();
      }
      return {};
    }
    SKARVEL_TRY(io::remove_tree(root, work), "could not create {}/{}", m_root, work);
    if (resumed) {
      const std::string left = fmt::format("{}{}", snapshot::incomplete_prefix, *resumed);
      if (cow::local::is_subvolume(root, left) && rename_unless_taken(root, left, work) == 0) {
        return {};
      }
      SKARVEL_TRY(remove_entry(root, left), "could not remove {}/{}", m_root, left);
      resumed.reset();
    }
    SKARVEL_TRY_ASSIGN(const auto previous, read_latest());
    return cow::local::make_work(runner(), root, m_root, work, previous);
  }

  // How this run makes its snapshot: hard links when the target says so; else copy-on-write
  // where a subvolume snapshot is `latest` already (this destination showed it can), or where
  // the steps work when tried (refused for `snapshots = "btrfs"` when they do not).
  Result<cow::Mode> snapshot_mode() {
    if (target().snapshots == Snapshots::hardlinks) {
      return cow::Mode::hardlinks;
    }
    SKARVEL_TRY_ASSIGN(const io::Fd dest, open_dest());
    const io::Fd root(
        ::openat(dest.get(), target().name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root) {
      SKARVEL_TRY_ASSIGN(const auto previous, read_latest());
      if (previous && cow::local::is_subvolume(root.get(), *previous)) {
        return cow::Mode::btrfs;
      }
    }
    const int folder = root ? root.get() : dest.get();
    const std::string& path = root ? m_root : m_dest;
    cow::Allowed allowed;
    if (cow::local::on_btrfs(folder)) {
      const std::string leaf = probe::folder_name();
      if (::mkdirat(folder, leaf.c_str(), 0700) != 0) {
        allowed.on_btrfs = true;
        allowed.why = Error::from_errno(errno).message();
      } else {
        if (const io::Fd test(::openat(folder, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            test) {
          allowed = cow::local::try_in(runner(), test.get(), fmt::format("{}/{}", path, leaf));
        }
        (void)io::remove_tree(folder, leaf);
      }
    }
    return cow::decide(target().snapshots, allowed, path, cow::local::user_name());
  }

  // Removes `name` in the snapshot root `root`, a subvolume or a folder.
  Result<void> remove_entry(int root, const std::string& name) const {
    return cow::local::remove(runner(), root, m_root, name);
  }

  // Tests the snapshot root `root` for case folding in a folder of its own, named as a work
  // directory so that a test cut short is cleaned up with them.
  Result<void> refuse_folded_case(int root) const {
    const std::string test = fmt::format("{}case-test", snapshot::incomplete_prefix);
    (void)io::remove_tree(root, test);
    if (::mkdirat(root, test.c_str(), 0700) != 0) {
      return {};
    }
    std::optional<bool> folds;
    if (const io::Fd dir(::openat(root, test.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
      folds = folds_case(dir.get());
    }
    (void)io::remove_tree(root, test);
    if (folds.value_or(false)) {
      return Error::make("destination {} {}", m_dest, probe::folded_case);
    }
    return {};
  }

  // Runs a tool with its output captured: its exit when it ended with 0, else its failure
  // with what it said.
  Result<process::Exit> captured(const std::string& program, const std::vector<std::string>& args) {
    auto exit = runner()(process::captured(program, args));
    if (!exit) {
      return process::start_reason(exit.error()).context("could not start {}", program);
    }
    if (exit->code != 0) {
      return process::with_cause(process::failure(program, *exit),
                                 text::trim(text::lossy_utf8(exit->err)));
    }
    return std::move(*exit);
  }

  Result<process::Exit> rsync_shown(const std::vector<std::string>& plain,
                                    DryRun listing = DryRun::no) {
    auto exit = rsync::run_shown(runner(), sink(), plain, progress(), listing);
    if (exit) {
      keep_tool_output(*exit);
    }
    return exit;
  }

  // Turns the work directory of `name` into the snapshot, points `latest` at it and removes
  // leftover work directories.
  Result<void> finalize(const std::string& name) {
    const std::string work = fmt::format("{}{}", snapshot::incomplete_prefix, name);
    const auto kept = [&](Error error) {
      return std::move(error).context("could not finalize the snapshot — it remains as {} on the "
                                      "target and will not be listed",
                                      work);
    };
    // A drive unplugged during the transfer: its mount point is a folder of the system disk,
    // where rsync may have written into a root left there before; that is not published.
    auto dest = open_dest();
    if (!dest) {
      return kept(std::move(dest).error());
    }
    if (auto same = still_on(dest->get(), m_dest_device, m_dest); !same) {
      return kept(std::move(same).error());
    }
    auto root = open_root_in(dest->get());
    if (!root) {
      return kept(std::move(root).error());
    }
    if (auto same = still_on(root->get(), m_root_device, m_root); !same) {
      return kept(std::move(same).error());
    }
    // A drive pulled out after "complete" must hold the snapshot it was told it holds, so every
    // file reaches the disk before the snapshot gets its name.
    if (::syncfs(root->get()) != 0) {
      return kept(Error::from_errno(errno).context("could not write {} to the disk", m_root));
    }
    // A second run within the same second, or the hour repeated when the clock falls back,
    // gives a name that is taken; nothing is replaced then.
    if (const int err = rename_unless_taken(root->get(), work, name); err != 0) {
      if (err == EEXIST) {
        return Error::make("snapshot {} already exists on the target — the clock went back or "
                           "two runs started within one second; nothing was replaced",
                           name);
      }
      return kept(Error::from_errno(err));
    }
    // A new link beside `latest`, renamed over it: `latest` always names a complete snapshot.
    const bool linked = (::unlinkat(root->get(), new_latest, 0) == 0 || errno == ENOENT) &&
                        ::symlinkat(name.c_str(), root->get(), new_latest) == 0 &&
                        ::renameat(root->get(), new_latest, root->get(), "latest") == 0 &&
                        ::fsync(root->get()) == 0;
    if (!linked) {
      return Error::from_errno(errno).context(
          "snapshot {} is complete, but `latest` could not be pointed at it", name);
    }
    if (m_mode == cow::Mode::btrfs) {
      if (auto sealed = cow::local::seal(runner(), m_root, name); !sealed) {
        sink().report(events::Warning{sealed.error().message()});
      }
    }
    remove_work_dirs(root->get());
    return {};
  }

  // The name a snapshot is hidden under while it is deleted.
  static std::string hidden_name(std::string_view name) {
    return fmt::format("{}{}", snapshot::deleting_prefix, name);
  }

  // Renames the snapshot `name` in `root` to `work`; nothing when it is gone already. What a
  // deletion cut short left under `work` is removed first.
  Result<void> hide_in(int root, const std::string& name, const std::string& work) const {
    if (::renameat(root, name.c_str(), root, work.c_str()) == 0 || errno == ENOENT) {
      return {};
    }
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) {
      return Error::from_errno(errno);
    }
    SKARVEL_TRY(remove_entry(root, work));
    if (::renameat(root, name.c_str(), root, work.c_str()) != 0 && errno != ENOENT) {
      return Error::from_errno(errno);
    }
    return {};
  }

  // Removes every work directory in the root; problems only warn. The number of interrupted
  // snapshots removed.
  std::size_t remove_work_dirs(int root) {
    auto entries = io::read_dir(root);
    if (!entries) {
      sink().report(events::Warning{
          fmt::format("could not clean interrupted snapshot work dirs: {}", entries.error())});
      return 0;
    }
    std::size_t removed = 0;
    for (const auto& entry : *entries) {
      const std::string_view name = entry.name;
      if (!name.starts_with(snapshot::incomplete_prefix)) {
        continue;
      }
      if (auto gone = remove_entry(root, entry.name); !gone) {
        sink().report(events::Warning{fmt::format(
            "could not remove interrupted snapshot work dir {}: {}", entry.name, gone.error())});
        continue;
      }
      removed += snapshot::is_timestamp(name.substr(snapshot::incomplete_prefix.size())) ? 1 : 0;
    }
    return removed;
  }

  // Before a transfer into the work directory of `name`, under the lock: removes what earlier
  // interrupted runs left, keeping their newest work directory, whose snapshot name is the
  // result. A full drive then cannot stay full of abandoned work, and the kept files are not
  // copied again. Problems only warn.
  std::optional<std::string> clear_resume(std::string_view name) {
    const io::Fd root(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
      // A target never backed up has nothing to clear; any other reason is rsync's to tell.
      return std::nullopt;
    }
    auto entries = io::read_dir(root.get());
    if (!entries) {
      sink().report(events::Warning{
          fmt::format("could not clean interrupted snapshot work dirs: {}", entries.error())});
      return std::nullopt;
    }
    const std::string own = fmt::format("{}{}", snapshot::incomplete_prefix, name);
    std::optional<std::string> keep;
    for (const auto& entry : *entries) {
      const std::string_view entry_name = entry.name;
      if (!entry.directory || entry.name == own ||
          !entry_name.starts_with(snapshot::incomplete_prefix)) {
        continue;
      }
      const std::string_view snapshot = entry_name.substr(snapshot::incomplete_prefix.size());
      if (snapshot::is_timestamp(snapshot) && (!keep || snapshot > *keep)) {
        keep = std::string(snapshot);
      }
    }
    if (keep) {
      // A folder that could not be read was copied unreadable into the work: the transfer
      // that goes on from it must be able to read it.
      make_readable(fs::path(m_root) / fmt::format("{}{}", snapshot::incomplete_prefix, *keep));
    }
    for (const auto& entry : *entries) {
      const std::string_view entry_name = entry.name;
      if (!entry_name.starts_with(snapshot::incomplete_prefix) ||
          (keep && entry_name.substr(snapshot::incomplete_prefix.size()) == *keep)) {
        continue;
      }
      if (auto gone = remove_entry(root.get(), entry.name); !gone) {
        sink().report(events::Warning{fmt::format(
            "could not remove interrupted snapshot work dir {}: {}", entry.name, gone.error())});
      }
    }
    return keep;
  }

  // What a hard link made in the test folder `path` is: the same file (same device and inode),
  // a copy, or refused.
  static probe::Link link_in(const std::string& path) {
    const std::string first = path + "/a";
    const std::string second = path + "/b";
    if (!io::write_private(first, "")) {
      return probe::Link::refused;
    }
    if (::link(first.c_str(), second.c_str()) != 0) {
      return probe::Link::refused;
    }
    struct stat a {};
    struct stat b {};
    if (::lstat(first.c_str(), &a) != 0 || ::lstat(second.c_str(), &b) != 0) {
      return probe::Link::refused;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? probe::Link::same_file
                                                        : probe::Link::copy;
  }

  Target m_resolved;
  std::string m_dest;
  std::string m_root;
  std::optional<std::string> m_latest;
  // The file systems of `dest` when the destination rule passed it, and of the snapshot root
  // when the work directory was made: the snapshot is published only where it was written.
  std::optional<dev_t> m_dest_device;
  bool m_absent = false;
  std::optional<dev_t> m_root_device;
  // How this run's backup makes its snapshot, once decided.
  std::optional<cow::Mode> m_mode;
};

} // namespace

std::unique_ptr<Store> make_local_store(const Target& target, const process::Runner& runner,
                                        events::Sink& sink) {
  return std::make_unique<LocalStore>(target, runner, sink);
}

} // namespace skarvel::store
