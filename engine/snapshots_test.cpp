#include "engine/snapshots.hpp"

#include <csignal>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/owner.hpp"
#include "engine/process.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/support.hpp"

namespace skarvel::snapshots {
namespace {

using Lines = std::vector<std::string>;

// A backend whose primitives are scripted: each call is recorded, and the step named in
// `failing` (with its arguments, as recorded) fails with "{call} failed". It keeps what a real
// destination would hold: the complete snapshots, the work in progress and what is hidden.
class ScriptedStore final : public store::Store {
public:
  ScriptedStore(const Target& target, events::Sink& console)
      : Store(target, process::default_runner(), console) {}

  Lines calls;
  std::set<std::string> failing;
  std::set<std::string> listed;
  std::set<std::string> work;
  std::set<std::string> hidden;
  Lines missing;
  Capabilities caps{.has_latest = true, .resumes = true, .hard_links = true};
  Cleared cleared;
  std::optional<std::string> latest;
  std::vector<std::vector<std::string>> batches; // empty: one batch of every name
  // A stop is requested once this call has been made.
  std::string stop_after;

  std::string label() const override { return "scripted"; }
  store::Checks verify() override { return {}; }
  Result<std::vector<std::string>> list() override {
    SKARVEL_TRY(step("list"));
    Lines names(listed.rbegin(), listed.rend());
    return names;
  }
  Result<store::Roots> roots() override { return store::Roots{}; }
  Capabilities capabilities() const override { return caps; }
  std::vector<std::string> missing_sources() const override { return missing; }
  Result<void> survey(std::string_view name) override { return step("survey", name); }
  // The owner file is kept, not recorded: the tests of the owner look at it.
  std::optional<std::string> owner_text;
  Result<std::optional<owner::Owner>> read_owner() override {
    return owner_text ? owner::parse(*owner_text) : std::nullopt;
  }
  Result<void> write_owner(const owner::Owner& me) override {
    owner_text = owner::render(me);
    return {};
  }
  Result<Cleared> clear_for(std::string_view name) override {
    SKARVEL_TRY(step("clear_for", name));
    return cleared;
  }
  Result<void> begin(std::string_view name, std::optional<std::string>& /*resumed*/) override {
    SKARVEL_TRY(step("begin", name));
    work.insert(std::string(name));
    return {};
  }
  Result<void> transfer(std::string_view name, const std::optional<std::string>& resumed,
                        DryRun dry_run) override {
    return step(dry_run == DryRun::yes ? "transfer --dry-run" : "transfer", name,
                resumed.value_or(""));
  }
  Result<std::optional<std::vector<std::string>>> publish(std::string_view name) override {
    SKARVEL_TRY(step("publish", name));
    work.erase(std::string(name));
    listed.insert(std::string(name));
    return std::optional<std::vector<std::string>>{Lines(listed.rbegin(), listed.rend())};
  }
  Cleared clear_interrupted() override {
    (void)step("clear_interrupted");
    work.clear();
    return cleared;
  }
  Result<std::vector<std::vector<std::string>>>
  deletion_batches(const std::vector<std::string>& names) override {
    SKARVEL_TRY(step("batches"));
    return batches.empty() ? Store::deletion_batches(names) : batches;
  }
  Result<void> hide(const std::vector<std::string>& batch) override {
    SKARVEL_TRY(step("hide", fmt::format("{}", fmt::join(batch, " "))));
    for (const auto& name : batch) {
      listed.erase(name);
      hidden.insert(name);
    }
    return {};
  }
  Result<void> sync_hidden() override { return step("sync"); }
  Result<void> purge(const std::vector<std::string>& batch) override {
    SKARVEL_TRY(step("purge", fmt::format("{}", fmt::join(batch, " "))));
    for (const auto& name : batch) {
      hidden.erase(name);
    }
    return {};
  }
  Result<std::optional<std::string>> read_latest() override {
    SKARVEL_TRY(step("read_latest"));
    return latest;
  }

  Result<std::uint64_t> compare(std::string_view /*name*/) override { return 0; }
  Result<void> copy_out(std::string_view /*name*/, const std::vector<std::string>& /*paths*/,
                        const std::filesystem::path& /*to*/, DryRun /*dry_run*/) override {
    return {};
  }
  std::string landing(std::string_view /*source*/) const override { return ""; }
  Result<std::vector<explore::Entry>> entries(std::string_view /*name*/, std::string_view /*path*/,
                                              explore::Depth /*depth*/) override {
    return std::vector<explore::Entry>{};
  }
  Result<std::vector<explore::Change>> changes(std::string_view /*old_name*/,
                                               std::string_view /*new_name*/) override {
    return std::vector<explore::Change>{};
  }
  Result<explore::Usage> usage(const std::vector<std::string>& /*names*/) override {
    return explore::Usage{};
  }
  Result<void> mount(const std::filesystem::path& /*dir*/,
                     const std::vector<std::string>& /*names*/) override {
    return {};
  }
  store::Checks probe() override { return {}; }

protected:
  Result<void> prepare(secrets::TargetSecrets& /*held*/) override { return {}; }
  Result<std::optional<std::string>> link_above(std::string_view /*name*/,
                                                std::string_view /*path*/) override {
    return std::optional<std::string>{};
  }

private:
  Result<void> step(std::string_view what, std::string_view a = "", std::string_view b = "") {
    std::string call(what);
    for (const auto arg : {a, b}) {
      if (!arg.empty()) {
        call += fmt::format(" {}", arg);
      }
    }
    calls.push_back(call);
    if (!stop_after.empty() && call == stop_after) {
      process::request_stop(SIGTERM);
    }
    if (failing.contains(call)) {
      return Error::make("{} failed", call);
    }
    return {};
  }
};

// The events, one line each, in order.
class RecordingSink final : public events::Sink {
public:
  Lines said;

  void report(const events::Event& event) override {
    said.push_back(std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, events::Resumed>) {
            return "resumed " + e.from;
          } else if constexpr (std::is_same_v<E, events::SnapshotMade>) {
            return fmt::format("made {}{}", e.name, e.latest ? " latest" : "");
          } else if constexpr (std::is_same_v<E, events::NoSnapshot>) {
            return "no snapshot";
          } else if constexpr (std::is_same_v<E, events::InterruptedRemoved>) {
            return fmt::format("removed {} ({})", e.count,
                               e.phase == events::Phase::prune ? "prune" : "backup");
          } else if constexpr (std::is_same_v<E, events::PrunePlanned>) {
            return fmt::format("plan keep [{}] delete [{}] of {}{}", fmt::join(e.kept, " "),
                               fmt::join(e.deleted, " "), e.total, e.dry_run ? " dry" : "");
          } else if constexpr (std::is_same_v<E, events::SnapshotDeleted>) {
            return "deleted " + e.name;
          } else if constexpr (std::is_same_v<E, events::Pruned>) {
            return "pruned";
          } else if constexpr (std::is_same_v<E, events::Warning>) {
            return "warning " + e.message;
          } else {
            return "other";
          }
        },
        event));
  }
};

const std::string fresh = "2024-03-07T21-05-09";
const std::string older = "2024-03-06T21-00-00";
const std::string oldest = "2024-03-05T21-00-00";

Target target(std::uint32_t keep_last = 0) {
  Target t;
  t.name = "laptop";
  t.backend = Backend::local;
  t.dest = "/nowhere";
  if (keep_last > 0) {
    t.retention = Retention{.keep_last = keep_last};
  }
  return t;
}

class Protocol : public ::testing::Test {
protected:
  void TearDown() override { process::clear_stop(); }

  test::Recorder m_console;
  Target m_target = target(1);
  ScriptedStore m_store{m_target, m_console};
  RecordingSink m_sink;
  test::TempDir m_dir;
};

// Every step in its order; a failure at any of them ends the backup with that step's error and
// leaves nothing listed, and only the work begun before it.
TEST_F(Protocol, BackupStepsInOrderAndAFailureAtEachListsNothing) {
  const Lines steps = {"survey " + fresh, "clear_for " + fresh, "begin " + fresh,
                       "transfer " + fresh + " " + older, "publish " + fresh};
  for (std::size_t failing = 0; failing <= steps.size(); ++failing) {
    const bool fails = failing < steps.size();
    SCOPED_TRACE(fails ? steps[failing] : "none fails");
    ScriptedStore store(m_target, m_console);
    store.cleared = {.resumed = older, .removed = 2};
    if (fails) {
      store.failing = {steps[failing]};
    }
    RecordingSink sink;
    const auto made = backup(store, fresh, DryRun::no, sink);
    EXPECT_EQ(store.calls,
              Lines(steps.begin(), steps.begin() + std::min(failing + 1, steps.size())));
    Lines events;
    if (failing > 1) {
      events.push_back("removed 2 (backup)");
    }
    if (failing > 2) {
      events.push_back("resumed " + older);
    }
    if (!fails) {
      events.push_back("made " + fresh + " latest");
    }
    EXPECT_EQ(sink.said, events);
    if (fails) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), steps[failing] + " failed");
      EXPECT_TRUE(store.listed.empty());
      EXPECT_EQ(store.work.empty(), failing <= 2);
      continue;
    }
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->name, fresh);
    EXPECT_EQ(made->listed, Lines{fresh});
    EXPECT_EQ(store.listed, std::set<std::string>{fresh});
  }
}

// Missing sources stop the backup before the destination is asked anything; a backend without
// `latest` says so in its event, and one that resumes nothing sends from scratch.
TEST_F(Protocol, BackupRefusesMissingSourcesAndReportsWhatTheBackendDid) {
  m_store.missing = {"~/gone", "/also gone"};
  const auto refused = backup(m_store, fresh, DryRun::no, m_sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Source not found on this machine: ~/gone, /also gone.");
  EXPECT_TRUE(m_store.calls.empty());

  ScriptedStore plain(m_target, m_console);
  plain.caps = {};
  RecordingSink sink;
  ASSERT_TRUE(backup(plain, fresh, DryRun::no, sink));
  EXPECT_EQ(plain.calls, (Lines{"survey " + fresh, "clear_for " + fresh, "begin " + fresh,
                                "transfer " + fresh, "publish " + fresh}));
  EXPECT_EQ(sink.said, Lines{"made " + fresh});
}

// A root of another machine is refused by backups and prunes before anything is written; one
// without an owner gets this machine's at a real backup (not a dry run, which writes nothing and
// is not refused); this machine's own file is not written again.
TEST_F(Protocol, OwnerFileIsCheckedBeforeWritesAndWrittenIntoAnUnownedRoot) {
  const auto me = owner::this_machine();
  ASSERT_TRUE(me) << me.error().message();
  const std::string other =
      owner::render({.machine = owner::hashed("another machine"), .host = "old-laptop"});
  const std::string refusal = "target 'laptop': /nowhere/laptop holds the snapshots of "
                              "'old-laptop' — give this target a name of its own on this "
                              "machine, or run `skarvel adopt -t laptop` if this machine "
                              "replaces that one";

  ScriptedStore foreign(m_target, m_console);
  foreign.owner_text = other;
  foreign.listed = {oldest, older};
  const auto refused = backup(foreign, fresh, DryRun::no, m_sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), refusal);
  const auto pruned = prune(m_dir / "skarvel.toml", foreign, DryRun::no, m_sink);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message(), refusal);
  EXPECT_EQ(foreign.calls, Lines{"survey " + fresh});
  EXPECT_EQ(foreign.owner_text, other);
  EXPECT_EQ(foreign.listed, (std::set<std::string>{oldest, older}));

  ScriptedStore unowned(m_target, m_console);
  ASSERT_TRUE(backup(unowned, fresh, DryRun::yes, m_sink));
  EXPECT_EQ(unowned.owner_text, std::nullopt);
  ASSERT_TRUE(backup(unowned, fresh, DryRun::no, m_sink));
  EXPECT_EQ(unowned.owner_text, owner::render(*me));

  // This machine's own file, written with another host name, stays as it is.
  ScriptedStore own(m_target, m_console);
  own.owner_text = owner::render({.machine = me->machine, .host = "renamed"});
  ASSERT_TRUE(backup(own, fresh, DryRun::no, m_sink));
  EXPECT_EQ(own.owner_text, owner::render({.machine = me->machine, .host = "renamed"}));
}

// What the owner file holds, and how a file written by hand or damaged is read: only its machine
// line is compared; the host is shown without the bytes that could steer a terminal.
TEST(Owner, FileTextIsReadBack) {
  const owner::Owner me{.machine = owner::hashed("abc"), .host = "laptop"};
  EXPECT_EQ(me.machine.size(), 64U);
  EXPECT_NE(owner::hashed("abc"), owner::hashed("abd"));
  EXPECT_EQ(owner::render(me), "machine " + me.machine + "\nhost laptop\n");
  EXPECT_EQ(owner::parse(owner::render(me)), me);
  EXPECT_EQ(owner::parse("host x\r\nmachine  m1 \r\n"),
            (owner::Owner{.machine = "m1", .host = "x"}));
  EXPECT_EQ(owner::parse("machine m\nhost a\x1b[2Jb\x7f\n"),
            (owner::Owner{.machine = "m", .host = "a[2Jb"}));
  EXPECT_EQ(owner::parse("host only\n"), std::nullopt);
  EXPECT_EQ(owner::parse(""), std::nullopt);
}

// A machine without a machine id gets a random one, made once and kept (0600) where it is told.
TEST(Owner, MachineWithoutIdKeepsOneOfItsOwn) {
  const test::TempDir dir;
  const auto folder = dir.path() / "conf";
  const auto first = owner::this_machine(dir.path() / "no-machine-id", folder);
  ASSERT_TRUE(first) << first.error().message();
  const auto again = owner::this_machine(dir.path() / "no-machine-id", folder);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(first->machine, again->machine);
  EXPECT_EQ(std::filesystem::status(folder / "skarvel-machine-id").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  test::write_file(dir.path() / "machine-id", "0123456789abcdef\n");
  const auto with_id = owner::this_machine(dir.path() / "machine-id", folder);
  ASSERT_TRUE(with_id) << with_id.error().message();
  EXPECT_EQ(with_id->machine, owner::hashed("0123456789abcdef"));
  EXPECT_NE(with_id->machine, first->machine);
}

// A dry run surveys and shows the transfer, and calls nothing that changes the destination:
// not in a backup, not in the prune after it, not in a prune of its own.
TEST_F(Protocol, DryRunCallsNoMutatingPrimitive) {
  m_store.cleared = {.resumed = older, .removed = 3};
  m_store.listed = {oldest, older};
  m_store.latest = older;
  const auto made = backup(m_store, fresh, DryRun::yes, m_sink);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->listed, std::nullopt);
  ASSERT_TRUE(prune(m_dir / "skarvel.toml", m_store, DryRun::yes, m_sink, *made));
  ASSERT_TRUE(prune(m_dir / "skarvel.toml", m_store, DryRun::yes, m_sink));
  EXPECT_EQ(m_store.calls, (Lines{"survey " + fresh, "transfer --dry-run " + fresh, "list",
                                  "read_latest", "list", "read_latest"}));
  EXPECT_EQ(m_sink.said,
            (Lines{"no snapshot", "plan keep [" + older + "] delete [" + oldest + "] of 2 dry",
                   "plan keep [" + older + "] delete [" + oldest + "] of 2 dry"}));
  EXPECT_EQ(m_store.listed, (std::set<std::string>{oldest, older}));
  EXPECT_FALSE(std::filesystem::exists(m_dir / "history.jsonl"));
}

// Each batch is hidden, synced and purged before the next begins; the first failure ends the
// deletion with its error, and a stop request ends it between batches, never inside one.
TEST_F(Protocol, DeletionHidesSyncsAndPurgesEachBatch) {
  const Lines whole = {"batches", "hide a b", "sync", "purge a b", "hide c", "sync", "purge c"};
  struct Case {
    const char* label;
    std::string failing;
    std::string stop_after;
    std::size_t calls; // how many of `whole` are made
    std::string error;
    std::set<std::string> hidden;
    std::set<std::string> listed;
  };
  const Case cases[] = {
      {"all", "", "", 7, "", {}, {}},
      {"batches refused", "batches", "", 1, "batches failed", {}, {"a", "b", "c"}},
      {"first hide fails", "hide a b", "", 2, "hide a b failed", {}, {"a", "b", "c"}},
      {"sync fails", "sync", "", 3, "sync failed", {"a", "b"}, {"c"}},
      {"first purge fails", "purge a b", "", 4, "purge a b failed", {"a", "b"}, {"c"}},
      {"second hide fails", "hide c", "", 5, "hide c failed", {}, {"c"}},
      {"stop while hiding", "", "hide a b", 4, "interrupted", {}, {"c"}},
      {"stop while purging", "", "purge a b", 4, "interrupted", {}, {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    process::clear_stop();
    ScriptedStore store(m_target, m_console);
    store.listed = {"a", "b", "c"};
    store.batches = {{"a", "b"}, {"c"}};
    if (!c.failing.empty()) {
      store.failing = {c.failing};
    }
    store.stop_after = c.stop_after;
    RecordingSink sink;
    const auto removed = remove(store, {"a", "b", "c"}, sink);
    EXPECT_EQ(removed ? "" : removed.error().message(), c.error);
    EXPECT_EQ(store.calls, Lines(whole.begin(), whole.begin() + c.calls));
    EXPECT_EQ(store.hidden, c.hidden);
    EXPECT_EQ(store.listed, c.listed);
    // Only what was purged is reported gone.
    Lines gone;
    for (const char* n : {"a", "b"}) {
      if (c.calls >= 4 && c.failing != "purge a b") {
        gone.push_back(std::string("deleted ") + n);
      }
    }
    if (c.calls == 7) {
      gone.emplace_back("deleted c");
    }
    EXPECT_EQ(sink.said, gone);
  }
}

// Retention keeps the snapshot just made, the one `latest` names and any dated ahead of the
// clock (with its warning) whatever the policy says, and records what it deleted.
TEST_F(Protocol, PruneKeepsMadeLatestAndFutureAndRecordsTheDeletion) {
  const std::string future = snapshot::timestamp_at(std::time(nullptr) + 3 * 24 * 60 * 60);
  m_store.listed = {future, fresh, older, oldest, "2024-03-04T21-00-00"};
  m_store.latest = older;
  const Made made{.name = fresh,
                  .listed = Lines{future, fresh, older, oldest, "2024-03-04T21-00-00"}};
  ASSERT_TRUE(prune(m_dir / "skarvel.toml", m_store, DryRun::no, m_sink, made));
  EXPECT_EQ(m_store.calls,
            (Lines{"read_latest", "batches", "hide " + oldest + " 2024-03-04T21-00-00", "sync",
                   "purge " + oldest + " 2024-03-04T21-00-00"}));
  EXPECT_EQ(m_store.listed, (std::set<std::string>{future, fresh, older}));
  ASSERT_GE(m_sink.said.size(), 2U);
  EXPECT_EQ(m_sink.said[0], "warning snapshot " + future +
                                " is dated in the future — check this machine's clock; it is "
                                "kept, and so is every snapshot made now");
  EXPECT_EQ(m_sink.said[1], "plan keep [" + future + " " + fresh + " " + older + "] delete [" +
                                oldest + " 2024-03-04T21-00-00] of 5");
  EXPECT_EQ(m_sink.said.back(), "pruned");
  EXPECT_NE(test::read_file(m_dir / "history.jsonl")
                .find(R"("op":"prune","target":"laptop","ok":true,"detail":"deleted 2, kept 3")"),
            std::string::npos);
}

// A prune of its own clears interrupted work first and plans on the listing that step learnt;
// after a backup it neither clears nor lists again. A target without a policy is not touched.
TEST_F(Protocol, PruneClearsOnlyWhenItRunsAlone) {
  m_store.listed = {older, oldest};
  m_store.cleared = {.removed = 2, .listed = Lines{older, oldest}};
  ASSERT_TRUE(prune(m_dir / "skarvel.toml", m_store, DryRun::no, m_sink));
  EXPECT_EQ(m_store.calls, (Lines{"clear_interrupted", "read_latest", "batches", "hide " + oldest,
                                  "sync", "purge " + oldest}));
  EXPECT_EQ(m_sink.said.front(), "removed 2 (prune)");

  ScriptedStore after(m_target, m_console);
  after.listed = {older};
  ASSERT_TRUE(prune(m_dir / "skarvel.toml", after, DryRun::no, m_sink,
                    Made{.name = fresh, .listed = std::nullopt}));
  EXPECT_EQ(after.calls, Lines{"list"});

  const Target without_policy = target(0);
  ScriptedStore unkept(without_policy, m_console);
  ASSERT_TRUE(prune(m_dir / "skarvel.toml", unkept, DryRun::no, m_sink));
  EXPECT_TRUE(unkept.calls.empty());
}

// A stop request between the steps of a prune ends it before anything is deleted.
TEST_F(Protocol, PruneStopsBeforeDeletingWhenAStopWasRequested) {
  m_store.listed = {older, oldest};
  m_store.stop_after = "clear_interrupted";
  const auto pruned = prune(m_dir / "skarvel.toml", m_store, DryRun::no, m_sink);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().message(), "interrupted");
  EXPECT_EQ(m_store.calls, Lines{"clear_interrupted"});
  EXPECT_EQ(m_store.listed, (std::set<std::string>{older, oldest}));
}

} // namespace
} // namespace skarvel::snapshots
