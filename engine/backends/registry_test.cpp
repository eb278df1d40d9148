/*
 * Checks the backend registry against the modules that depend on it: the spelling of the
 * enumeration, the field list of the config file, the secrets module and the stores themselves.
 * The tests walk the registered descriptors or a table of cases, with a trace naming the one at
 * hand. Expected lists are written out in full, so a new backend, secret field or changed order
 * shows up here and has to be entered by hand.
 */
#include "engine/backends.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config_fields.hpp"
#include "engine/secrets.hpp"
#include "engine/store.hpp"

namespace skarvel::backends {
namespace {

// Each value of the enumeration has one descriptor, found by its value and by its spelling,
// and the file's spelling of a backend goes through the registry both ways.
TEST(Registry, EveryBackendOnceFoundByValueAndSpelling) {
  std::set<Backend> seen;
  for (const Descriptor* descriptor : all()) {
    SCOPED_TRACE(descriptor->spelling);
    // `insert` reports false for a value already in the set, so two descriptors with the same
    // enumeration value fail here.
    EXPECT_TRUE(seen.insert(descriptor->backend).second);
    // Compares addresses: `of` must return the registered descriptor itself, not an equal one. It
    // would also return the first descriptor for a value it did not find, which this catches for
    // the others.
    EXPECT_EQ(&of(descriptor->backend), descriptor);
    EXPECT_EQ(find(descriptor->spelling), descriptor);
    EXPECT_EQ(to_string(descriptor->backend), descriptor->spelling);
    EXPECT_EQ(parse_backend(descriptor->spelling), descriptor->backend);
    // Null is not allowed for these three hooks, unlike the optional ones that the registry tests
    // before calling. The last test calls two of them without a check.
    ASSERT_NE(descriptor->make_store, nullptr);
    ASSERT_NE(descriptor->label, nullptr);
    ASSERT_NE(descriptor->source_folder, nullptr);
  }
  EXPECT_EQ(seen, (std::set<Backend>{Backend::ssh, Backend::rclone, Backend::ftp, Backend::s3,
                                     Backend::local}));
  EXPECT_EQ(find("SSH"), nullptr);
  EXPECT_EQ(find(""), nullptr);
}

// A descriptor names fields of the file, in the file's order, and holds secrets only in them;
// every secret field can be read and written through the secrets module.
TEST(Registry, FieldsAreKeysOfTheFileAndSecretsAmongThem) {
  std::vector<std::string_view> keys;
  for (const auto& field : config_fields::target_fields) {
    keys.push_back(field.key);
  }
  // A key that is not in the file's list gets the position one past the end, equal to the size of
  // `keys`, so the comparison with that size below fails for it.
  const auto position = [&](std::string_view key) {
    return std::ranges::find(keys, key) - keys.begin();
  };
  for (const Descriptor* descriptor : all()) {
    SCOPED_TRACE(descriptor->spelling);
    for (std::size_t k = 0; k < descriptor->fields.size(); ++k) {
      EXPECT_LT(position(descriptor->fields[k]), std::ssize(keys)) << descriptor->fields[k];
      if (k > 0) {
        // Strictly rising positions rule out a repeated field as well as a wrong order.
        EXPECT_LT(position(descriptor->fields[k - 1]), position(descriptor->fields[k]));
      }
    }
    for (const std::string_view secret : descriptor->secrets) {
      EXPECT_NE(std::ranges::find(descriptor->fields, secret), descriptor->fields.end()) << secret;
      EXPECT_TRUE(descriptor->holds_secret(secret));
    }
    EXPECT_FALSE(descriptor->holds_secret("host"));
  }
  const auto fields = secret_fields();
  EXPECT_EQ(std::vector<std::string_view>(fields.begin(), fields.end()),
            (std::vector<std::string_view>{"password", "crypt_password", "crypt_salt"}));
  // Three different values, so that a mix-up between two fields would show in the order of
  // `texts`.
  Target target;
  target.password = "env:A";
  target.crypt_password = "env:B";
  target.crypt_salt = "env:C";
  std::vector<std::string> texts;
  for (const std::string_view field : secrets::field_names()) {
    ASSERT_NE(secrets::field_text(target, field), nullptr) << field;
    texts.push_back(*secrets::field_text(target, field));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"env:A", "env:B", "env:C"}));
  // A field of the target that is no secret gives null instead of its text.
  EXPECT_EQ(secrets::field_text(target, "host"), nullptr);
  EXPECT_EQ(secrets::field_text(target, "dest"), nullptr);
}

// The lists the messages and the help are written from.
TEST(Registry, SpelledListsAsMessagesWriteThem) {
  EXPECT_EQ(spelled([](const Descriptor&) { return true; }, ", ", " or "),
            "ssh, rclone, ftp, s3 or local");
  EXPECT_EQ(spelled([](const Descriptor&) { return true; }, ", ", " or ", Notes::with),
            "ssh (default), rclone, ftp, s3 or local (a disk of this machine)");
  // With two names and no separate last separator given, the plain separator stands between them.
  EXPECT_EQ(spelled([](const Descriptor& d) { return d.reach.needs_host; }, "/"), "ssh/ftp");
  EXPECT_EQ(spelled([](const Descriptor& d) { return d.reach.needs_user; }, "/"), "ssh");
  EXPECT_EQ(spelled([](const Descriptor& d) { return d.reach.encrypts; }, ", ", " or "),
            "rclone, ftp or s3");
  EXPECT_EQ(spelled([](const Descriptor&) { return false; }, ", ", " or "), "");
}

// The label a descriptor gives without a store is the one the store it makes shows.
TEST(Registry, LabelIsTheStoresLabel) {
  struct Case {
    Backend backend;
    std::string host;
    std::string dest;
    std::string label;
  };
  // Trailing slashes of a local destination shrink to one before the target's name: "/media/usb//"
  // and "laptop" give "/media/usb/laptop". The ssh label leaves the destination out, and the
  // rclone one leaves out the user.
  const Case cases[] = {
      {Backend::ssh, "nas", "/srv/backups/", "me@nas"},
      {Backend::local, "", "/media/usb//", "local /media/usb/laptop"},
      {Backend::rclone, "myremote", "backups", "rclone myremote:backups/laptop"},
      {Backend::ftp, "ftp.example", "/b", "ftp me@ftp.example:/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Target target;
    target.name = "laptop";
    target.backend = c.backend;
    target.user = "me";
    target.host = c.host;
    target.dest = c.dest;
    EXPECT_EQ(of(c.backend).label(target), c.label);
    EXPECT_EQ(store::label(target), c.label);
    // Every command fails, so the label must come out right without help from a tool.
    const auto no_tools = [](const process::Command&) -> Result<process::Exit> {
      return Error("no tools here");
    };
    class Quiet final : public events::Sink {
    public:
      void report(const events::Event& /*event*/) override {}
    } quiet;
    EXPECT_EQ(of(c.backend).make_store(target, no_tools, quiet)->label(), c.label);
  }
}

} // namespace
} // namespace skarvel::backends
