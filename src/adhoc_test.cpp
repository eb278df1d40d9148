/*
 * Checks, with two tables of cases, which options select the ad-hoc path and what target they
 * produce. The first table edits an empty cli::Run and asks use_adhoc; the second edits the
 * working ssh options of ssh_options and hands them to build_config, so a case states only what
 * differs from a valid run. Variables come from a map through fake_env, which keeps the real
 * environment out of the results. Error messages are compared in full, so rewording one in the
 * code under test means changing it here too.
 */
#include "src/adhoc.hpp"

#include <map>

#include <gtest/gtest.h>

#include "engine/store.hpp"

#include "src/targets.hpp"

namespace skarvel::adhoc {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda owns the map, so the returned lookup stays valid after the argument is gone.
EnvLookup fake_env(Env values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // The view is copied into a string because this map type looks up by its own key type. A
    // missing name gives nothing, which differs from a name stored with an empty value.
    const auto it = values.find(std::string(name));
    if (it == values.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

// The least an ssh target needs to pass: host, user, dest and one source, with the backend left at
// its default. No name is set, so it is derived from the host, which is why many expected messages
// below begin with target 'backup-box'.
cli::AdHoc ssh_options() {
  cli::AdHoc options;
  options.host = "backup-box";
  options.user = "me";
  options.dest = "/srv/backups";
  options.sources = {"/home/me/docs"};
  return options;
}

TEST(AdHocTrigger, OnlyHostDestOrSourceTakeTheAdHocPath) {
  // An empty error means the call must succeed and return adhoc. When an error is expected, adhoc
  // is not looked at.
  struct Case {
    const char* what;
    std::function<void(cli::Run&)> edit;
    bool adhoc;
    std::string error;
  };
  // The message names --source as well because the overload for cli::Run passes Sources::required.
  const std::string combined = "--target names a target from the config; it can't be combined "
                               "with the ad-hoc --host/--dest/--source flags";
  const Case cases[] = {
      {"nothing given", [](cli::Run&) {}, false, ""},
      {"user alone is ignored", [](cli::Run& r) { r.adhoc.user = "me"; }, false, ""},
      {"other ad-hoc options are ignored",
       [](cli::Run& r) {
         // Several options are set at once: if even one of them counted as a trigger, the case
         // would fail.
         r.adhoc.backend = "rclone";
         r.adhoc.port = 2222;
         r.adhoc.password = "x";
         r.adhoc.excludes = {"*.tmp"};
         r.adhoc.name = "n";
       },
       false, ""},
      {"target alone", [](cli::Run& r) { r.target = "nas"; }, false, ""},
      {"empty host", [](cli::Run& r) { r.adhoc.host = ""; }, true, ""},
      {"empty dest", [](cli::Run& r) { r.adhoc.dest = ""; }, true, ""},
      {"blank source", [](cli::Run& r) { r.adhoc.sources = {"  "}; }, true, ""},
      {"target with host",
       [](cli::Run& r) {
         // Either half alone is accepted, as other cases show; only the combination is refused.
         r.target = "nas";
         r.adhoc.host = "h";
       },
       false, combined},
      {"target with source",
       [](cli::Run& r) {
         r.target = "nas";
         r.adhoc.sources = {"/a"};
       },
       false, combined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Run for each case keeps one edit from leaking into the next.
    cli::Run run;
    c.edit(run);
    const auto adhoc = use_adhoc(run);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later cases do not run; the trace above tells
      // which one stopped it. It also guards the dereference below.
      ASSERT_TRUE(adhoc) << adhoc.error().message();
      EXPECT_EQ(*adhoc, c.adhoc);
      // Compared only on success: with --target and --host together, requested is true while
      // use_adhoc returns an error.
      EXPECT_EQ(requested(run.adhoc), c.adhoc);
    } else {
      ASSERT_FALSE(adhoc);
      EXPECT_EQ(adhoc.error().message(), c.error);
    }
  }
}

// One case of the build table. Either error is set and check is null, or error is empty and check
// must be callable. The name becomes part of the test's name, so it must be unique and use only
// letters, digits and underscores.
struct BuildCase {
  std::string name;
  std::function<void(cli::AdHoc&)> edit;
  Env env;
  std::string error; // empty: the build succeeds and `check` looks at the target
  std::function<void(const Target&)> check;
};

// Carries nothing but the parameter, since each case builds its options anew.
class AdHocBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(AdHocBuild, BuildsOrRefuses) {
  const BuildCase& c = GetParam();
  cli::AdHoc options = ssh_options();
  // Called without a null test, so each case must supply an edit.
  c.edit(options);
  const auto config = build_config(options, fake_env(c.env));
  if (!c.error.empty()) {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
    // Leaving here is necessary: the refused cases have a null check, and calling an empty
    // std::function throws.
    return;
  }
  ASSERT_TRUE(config) << config.error().message();
  // The ad-hoc options describe a target alone, so these two parts of a config must stay unset.
  EXPECT_FALSE(config->notify.has_value());
  EXPECT_TRUE(config->schedules.empty());
  // An ASSERT, because front() on an empty list would be undefined.
  ASSERT_EQ(config->targets.size(), 1U);
  c.check(config->targets.front());
}

// For cases where the environment alone makes the difference.
void no_edit(cli::AdHoc&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdHocBuild,
    testing::Values(
        BuildCase{
            "ssh_every_field",
            [](cli::AdHoc& o) {
              // The blanks around the values show which fields are trimmed: host, user, key, dest,
              // bwlimit and the sources lose them, while the password and the excludes keep
              // theirs.
              o.host = " backup-box ";
              o.user = " me ";
              o.port = 2222;
              o.key = " ~/.ssh/k ";
              o.password = " pw ";
              o.dest = " /srv/backups ";
              // Of these four entries the empty and the blank one must vanish, leaving two.
              o.sources = {" /home/me/docs ", "", "  ", "/etc/hosts"};
              o.excludes = {" *.tmp ", ""};
              o.bwlimit = " 2M ";
              o.strict_host_key = true;
            },
            {{"SKARVEL_PASSWORD", "ignored"}},
            "",
            [](const Target& built) {
              // Derived from the trimmed host, which has no dot or colon and so stays whole.
              EXPECT_EQ(built.name, "backup-box");
              EXPECT_EQ(built.backend, Backend::ssh);
              EXPECT_EQ(built.host, "backup-box");
              EXPECT_EQ(built.user, "me");
              EXPECT_EQ(built.port, 2222);
              // Trimmed but otherwise untouched: the tilde is not expanded while building.
              EXPECT_EQ(built.key, std::optional<std::string>("~/.ssh/k"));
              // Shows two rules at once: the given password beats the variable set for this case,
              // and its blanks survive.
              EXPECT_EQ(built.password, " pw ");
              EXPECT_EQ(built.dest, "/srv/backups");
              EXPECT_EQ(built.sources, (std::vector<std::string>{"/home/me/docs", "/etc/hosts"}));
              // Unlike a source, an empty exclude is not dropped.
              EXPECT_EQ(built.exclude, (std::vector<std::string>{" *.tmp ", ""}));
              EXPECT_EQ(built.bwlimit, "2M");
              EXPECT_TRUE(built.strict_host_key);
              // No ad-hoc option writes the next three fields, so they must keep the values of a
              // fresh Target.
              EXPECT_EQ(built.vpn, "");
              EXPECT_EQ(built.healthcheck, "");
              EXPECT_FALSE(built.retention.has_value());
              // The label is made of user and host; the port 2222 does not appear in it.
              EXPECT_EQ(store::label(built), "me@backup-box");
            }},
        BuildCase{"name_from_host_with_port",
                  [](cli::AdHoc& o) { o.host = "nas:2222"; },
                  {},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.name, "nas"); }},
        BuildCase{"name_from_address",
                  [](cli::AdHoc& o) { o.host = "192.168.1.50"; },
                  {},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.name, "192"); }},
        BuildCase{"name_from_host_starting_with_dot",
                  [](cli::AdHoc& o) { o.host = ".lan"; },
                  {},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.name, "adhoc"); }},
        BuildCase{"blank_name_falls_back_to_host",
                  [](cli::AdHoc& o) { o.name = "   "; },
                  {},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.name, "backup-box"); }},
        BuildCase{"given_name_trimmed",
                  [](cli::AdHoc& o) { o.name = " laptop "; },
                  {},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.name, "laptop"); }},
        BuildCase{"blank_key_leaves_it_unset",
                  [](cli::AdHoc& o) { o.key = "  "; },
                  {},
                  "",
                  [](const Target& built) { EXPECT_FALSE(built.key.has_value()); }},
        BuildCase{"password_from_environment",
                  no_edit,
                  {{"SKARVEL_PASSWORD", " env pw "}},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.password, " env pw "); }},
        // Not encrypting what the user asked to encrypt would be worse than refusing.
        BuildCase{"environment_encryption_refused_over_ssh",
                  no_edit,
                  {{"SKARVEL_CRYPT_PASSWORD", "c"}},
                  "target 'backup-box': destination encryption needs the rclone or ftp backend — "
                  "the ssh/rsync backend can't encrypt at rest",
                  nullptr},
        BuildCase{"empty_password_beats_environment",
                  [](cli::AdHoc& o) { o.password = ""; },
                  {{"SKARVEL_PASSWORD", "env pw"}},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.password, ""); }},
        BuildCase{"environment_password_not_utf8",
                  no_edit,
                  {{"SKARVEL_PASSWORD", "\xff\xfe"}},
                  "",
                  [](const Target& built) { EXPECT_EQ(built.password, ""); }},
        BuildCase{"rclone_local_needs_no_host_or_user",
                  [](cli::AdHoc& o) {
                    // Matches only after both trimming and lowering the case.
                    o.backend = "  RClone ";
                    // The starting options contain a host and a user, so both are removed to prove
                    // that this backend needs neither.
                    o.host.reset();
                    o.user.reset();
                    // The slash at the end is deliberate; the label below must not double it.
                    o.dest = "/mnt/usb/";
                    o.crypt_salt = " salt ";
                  },
                  {{"SKARVEL_CRYPT_PASSWORD", "secret"}},
                  "",
                  [](const Target& built) {
                    EXPECT_EQ(built.backend, Backend::rclone);
                    // With neither --name nor a host to derive one from, the fixed name is used.
                    EXPECT_EQ(built.name, "adhoc");
                    EXPECT_EQ(built.crypt_password, "secret");
                    // The salt keeps its blanks, since trimming it would change the secret.
                    EXPECT_EQ(built.crypt_salt, " salt ");
                    // The dest "/mnt/usb/" and the name "adhoc" are joined by a single slash.
                    EXPECT_EQ(store::label(built), "rclone /mnt/usb/adhoc");
                  }},
        BuildCase{"ftp_needs_no_user",
                  [](cli::AdHoc& o) {
                    o.backend = "FTP";
                    o.host = "ftp.example.com";
                    // Host stays required for this backend, so only the user is removed.
                    o.user.reset();
                    // A relative dest passes here, while the local backend refuses one in a case
                    // further down.
                    o.dest = "backups";
                  },
                  {},
                  "",
                  [](const Target& built) {
                    EXPECT_EQ(built.backend, Backend::ftp);
                    // This is the first label of ftp.example.com, not the name of the backend.
                    EXPECT_EQ(built.name, "ftp");
                    // The empty user leaves nothing before the @ sign.
                    EXPECT_EQ(store::label(built), "ftp @ftp.example.com:backups");
                  }},
        // A disk has no login: the password kept for other runs is not meant for it.
        BuildCase{"local_needs_no_host_or_user_and_ignores_the_environment_password",
                  [](cli::AdHoc& o) {
                    o.backend = "local";
                    o.host.reset();
                    o.user.reset();
                    // An absolute path, as validation demands for this backend.
                    o.dest = "/media/usb";
                  },
                  {{"SKARVEL_PASSWORD", "for the nas"}},
                  "",
                  [](const Target& built) {
                    EXPECT_EQ(built.backend, Backend::local);
                    EXPECT_EQ(built.name, "adhoc");
                    // The variable is never looked up for a backend without a login, and the unset
                    // option becomes an empty password, which validation accepts.
                    EXPECT_EQ(built.password, "");
                    EXPECT_EQ(store::label(built), "local /media/usb/adhoc");
                  }},
        BuildCase{"local_refuses_a_given_password",
                  [](cli::AdHoc& o) {
                    // The host of the starting options stays, which gives the target its name in
                    // the message.
                    o.backend = "local";
                    o.dest = "/media/usb";
                    // A password from the command line is passed on for any backend, so it reaches
                    // validation and is refused there, unlike the one from the environment in the
                    // case above.
                    o.password = "pw";
                  },
                  {},
                  "target 'backup-box': the local backend has no use for password — remove it; "
                  "to encrypt backups on a disk, use backend = \"rclone\" with host = \"\", "
                  "dest on the disk and crypt_password",
                  nullptr},
        BuildCase{"local_refuses_encryption_from_the_environment",
                  [](cli::AdHoc& o) {
                    // The encryption password is taken from the environment whatever the backend,
                    // so here the variable alone is enough for a refusal.
                    o.backend = "local";
                    o.dest = "/media/usb";
                  },
                  {{"SKARVEL_CRYPT_PASSWORD", "c"}},
                  "target 'backup-box': the local backend has no use for crypt_password — "
                  "remove it; to encrypt backups on a disk, use backend = \"rclone\" with "
                  "host = \"\", dest on the disk and crypt_password",
                  nullptr},
        BuildCase{"local_refuses_a_relative_dest",
                  [](cli::AdHoc& o) {
                    o.backend = "local";
                    // Neither absolute nor starting with a tilde, the two forms the message
                    // offers.
                    o.dest = "usb";
                  },
                  {},
                  "target 'backup-box': dest 'usb' of the local backend must be an absolute path "
                  "(like /media/usb or ~/backups)",
                  nullptr},
        BuildCase{"unknown_backend_first",
                  [](cli::AdHoc& o) {
                    // Two mistakes at once: the missing dest must not be reported, because the
                    // backend is checked before it. The message quotes the name trimmed and in
                    // lower case.
                    o.backend = " SFTP ";
                    o.dest.reset();
                  },
                  {},
                  "unknown --backend 'sftp' — use ssh, rclone, ftp, s3 or local",
                  nullptr},
        BuildCase{"no_dest",
                  [](cli::AdHoc& o) {
                    // A blank dest counts as missing. The sources are cleared as well, to show
                    // that --dest is reported ahead of --source.
                    o.dest = "  ";
                    o.sources.clear();
                  },
                  {},
                  "ad-hoc run needs --dest",
                  nullptr},
        BuildCase{"only_blank_sources",
                  [](cli::AdHoc& o) {
                    // A tab is blank too. Both entries are dropped, and the empty list is refused
                    // because build_config requires sources by default.
                    o.sources = {" ", "\t"};
                  },
                  {},
                  "ad-hoc run needs at least one --source",
                  nullptr},
        BuildCase{"ssh_without_host",
                  [](cli::AdHoc& o) {
                    // Host and user are both missing, and the host must be the one reported.
                    o.host = " ";
                    o.user.reset();
                  },
                  {},
                  "--host is required for the ssh/ftp backend",
                  nullptr},
        BuildCase{"ftp_without_host",
                  [](cli::AdHoc& o) {
                    // The expected text equals that of the ssh case, since the message lists the
                    // backends that need a host and not the one chosen.
                    o.backend = "ftp";
                    o.host.reset();
                  },
                  {},
                  "--host is required for the ssh/ftp backend",
                  nullptr},
        BuildCase{"ssh_without_user",
                  [](cli::AdHoc& o) { o.user = "  "; },
                  {},
                  "--user is required for the ssh backend",
                  nullptr},
        BuildCase{"validation_rejects_option_like_host",
                  [](cli::AdHoc& o) {
                    // Not empty, so it passes the ad-hoc checks and is refused by the validation
                    // that runs after them.
                    o.host = "-oProxyCommand=x";
                    // Without a name, this host has no dot or colon to cut at and would itself
                    // become the target name in the message.
                    o.name = "nas";
                  },
                  {},
                  "target 'nas': host must not start with '-' or contain "
                  "whitespace/control characters",
                  nullptr},
        BuildCase{"validation_rejects_bad_bwlimit",
                  [](cli::AdHoc& o) { o.bwlimit = "2 M"; },
                  {},
                  "target 'backup-box': bwlimit must be a rate like 2M or 500K (digits with an "
                  "optional K/M/G/T suffix)",
                  nullptr},
        BuildCase{"validation_rejects_encryption_over_ssh",
                  [](cli::AdHoc& o) { o.crypt_password = "x"; },
                  {},
                  "target 'backup-box': destination encryption needs the rclone or ftp backend — "
                  "the ssh/rsync backend can't encrypt at rest",
                  nullptr},
        BuildCase{"validation_rejects_reserved_name",
                  [](cli::AdHoc& o) { o.name = "latest"; },
                  {},
                  "target name 'latest' is not allowed: it is used as a folder on the "
                  "destination, so it must not contain '/', '\\' or control characters, and "
                  "cannot be '.', '..' or 'latest'",
                  nullptr}),
    [](const testing::TestParamInfo<BuildCase>& param) { return param.param.name; });

} // namespace
} // namespace skarvel::adhoc
