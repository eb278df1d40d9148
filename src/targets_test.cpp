/*
 * Checks how a command's targets are chosen from a configuration, and how a target is labelled for
 * display. The selection tests build targets in memory and compare names, order and exact error
 * text; the label test changes single fields to show what each backend trims, joins or keeps.
 */
#include "src/targets.hpp"

#include <gtest/gtest.h>

#include "engine/store.hpp"

namespace skarvel {
namespace {

Target make_target(std::string name, Backend backend = Backend::ssh) {
  Target target;
  target.name = std::move(name);
  target.backend = backend;
  target.host = "192.168.1.50";
  target.user = "backup";
  target.dest = "/volume1/backups";
  target.sources = {"/home/ulvek/documents"};
  return target;
}

std::vector<std::string> names_of(const std::vector<const Target*>& targets) {
  std::vector<std::string> names;
  for (const Target* target : targets) {
    names.push_back(target->name);
  }
  return names;
}

const char* const no_targets = "the config has no targets — add a [[target]] block, or use the "
                               "ad-hoc flags (skarvel run --help)";

TEST(SelectTargets, ChoosesAllOrTheNamedOne) {
  Config config;
  // "nas" and "Nas" differ only in case, so a lookup that ignored case would return the first for
  // the second.
  config.targets = {make_target("nas"), make_target("usb"), make_target("Nas")};
  struct Case {
    const char* what;
    std::optional<std::string> name;
    std::vector<std::string> selected;
    std::string error;
  };
  const Case cases[] = {
      {"all in file order", std::nullopt, {"nas", "usb", "Nas"}, ""},
      {"one by name", "usb", {"usb"}, ""},
      {"names are case-sensitive", "Nas", {"Nas"}, ""},
      {"no trimming", " nas", {}, "no target named ' nas'"},
      {"unknown", "offsite", {}, "no target named 'offsite'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto selected = select_targets(config, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(selected) << selected.error().message();
      EXPECT_EQ(names_of(*selected), c.selected);
      // The pointers must lie inside the configuration's own array, not point at copies. They
      // therefore hold only while that vector lives and is not resized.
      for (const Target* target : *selected) {
        EXPECT_GE(target, config.targets.data());
        EXPECT_LT(target, config.targets.data() + config.targets.size());
      }
    } else {
      ASSERT_FALSE(selected);
      EXPECT_EQ(selected.error().message(), c.error);
    }
  }
}

TEST(SelectTargets, EmptyConfigIsReportedBeforeTheName) {
  // With no targets both calls give the same message, although the second asks for "nas" and could
  // have been told that it is unknown.
  const Config empty;
  for (const std::optional<std::string>& name :
       {std::optional<std::string>(), std::optional<std::string>("nas")}) {
    const auto selected = select_targets(empty, name);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().message(), no_targets);
  }
}

TEST(BackendDest, LabelsEveryBackend) {
  struct Case {
    const char* what;
    Target target;
    std::string label;
  };
  Target rclone_remote = make_target("cloud", Backend::rclone);
  // For rclone the remote is trimmed, and the target's name is joined to the path with a single
  // slash: " myremote ", "backups/" and "cloud" give "myremote:backups/cloud".
  rclone_remote.host = " myremote ";
  rclone_remote.dest = "backups/";
  Target rclone_local = make_target("adhoc", Backend::rclone);
  rclone_local.host = "";
  rclone_local.dest = "/mnt/usb";
  // The ftp label shows the path as stored, slash included, and leaves the target's name out. With
  // an empty user the "@" stays.
  Target ftp = make_target("ftp", Backend::ftp);
  ftp.host = "ftp.example.com";
  ftp.user = "ulvek";
  ftp.dest = "/backups/";
  Target ftp_no_user = ftp;
  ftp_no_user.user = "";
  // The ssh label does not trim: " backup" and "nas " keep their spaces around the "@".
  Target ssh_spaces = make_target("nas");
  ssh_spaces.user = " backup";
  ssh_spaces.host = "nas ";
  const Case cases[] = {
      {"ssh", make_target("nas"), "backup@192.168.1.50"},
      {"ssh fields as stored", ssh_spaces, " backup@nas "},
      {"rclone remote", rclone_remote, "rclone myremote:backups/cloud"},
      {"rclone local path", rclone_local, "rclone /mnt/usb/adhoc"},
      {"ftp", ftp, "ftp ulvek@ftp.example.com:/backups/"},
      {"ftp without user", ftp_no_user, "ftp @ftp.example.com:/backups/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store::label(c.target), c.label);
  }
}

} // namespace
} // namespace skarvel
