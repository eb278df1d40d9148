/*
 * Checks, with no server or rclone process involved, how S3 settings become a remote, a label and
 * environment pairs, which settings are refused, and which error text counts as a failed
 * connection. The remote and validation tests start from bucket_target, whose settings pass
 * validation, and change what a case is about. The validation and connection cases are tables
 * walked by a loop, so a new case is one more row.
 */
#include "engine/backends/s3/s3.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"

namespace skarvel::s3 {
namespace {

// Returned by value, so each caller edits a target of its own. The slashes around dest are there
// for the stripping to remove, and the password is a reference, not the secret itself.
Target bucket_target() {
  Target t;
  t.name = "box";
  t.backend = Backend::s3;
  t.host = "http://127.0.0.1:7480";
  t.user = "KEYID";
  t.password = "env:S3_SECRET";
  t.dest = "/backups/laptop/";
  t.sources = {"~/Documents"};
  return t;
}

TEST(S3Remote, BucketAndPrefixThroughTheEnvironment) {
  Target t = bucket_target();
  EXPECT_EQ(remote(t), ":s3:backups/laptop");
  EXPECT_EQ(label(t), "s3 http://127.0.0.1:7480 backups/laptop");
  // The secret is an argument of its own: "secret" ends up in the pairs, and the target's
  // password, "env:S3_SECRET", does not. The region's pair is there even when its value is empty.
  EXPECT_EQ(env(t, "secret"), (Env{{"RCLONE_S3_PROVIDER", "Other"},
                                   {"RCLONE_S3_ENV_AUTH", "false"},
                                   {"RCLONE_S3_ACCESS_KEY_ID", "KEYID"},
                                   {"RCLONE_S3_SECRET_ACCESS_KEY", "secret"},
                                   {"RCLONE_S3_ENDPOINT", "http://127.0.0.1:7480"},
                                   {"RCLONE_S3_REGION", ""}}));
  // No endpoint: AWS itself, in the region given.
  t.host = "";
  t.region = "eu-central-1";
  EXPECT_EQ(label(t), "s3 aws eu-central-1 backups/laptop");
  const Env aws = env(t, "secret");
  // The pairs have a fixed order, provider first and region last, so front and back are enough to
  // see what the empty host and the region changed.
  EXPECT_EQ(aws.front(), (std::pair<std::string, std::string>{"RCLONE_S3_PROVIDER", "AWS"}));
  EXPECT_EQ(aws.back(), (std::pair<std::string, std::string>{"RCLONE_S3_REGION", "eu-central-1"}));
}

// rclone's S3 client fails on a bundle named in AWS_CA_BUNDLE; it gets the same bundle as its
// own --ca-cert, and a --ca-cert of the user's stays theirs.
TEST(S3Remote, CaBundleGoesToRclonesOwnOption) {
  const std::optional<std::string> none;
  EXPECT_EQ(ca_env(none, none), Env{});
  // A bundle variable that is set but empty counts the same as one that is not set.
  EXPECT_EQ(ca_env(std::string(), none), Env{});
  EXPECT_EQ(ca_env(std::string("/etc/corp-ca.pem"), none),
            (Env{{"AWS_CA_BUNDLE", ""}, {"RCLONE_CA_CERT", "/etc/corp-ca.pem"}}));
  // With a certificate file of the user's, the variable is still emptied but no RCLONE_CA_CERT
  // pair is added.
  EXPECT_EQ(ca_env(std::string("/etc/corp-ca.pem"), std::string("/home/me/mine.pem")),
            (Env{{"AWS_CA_BUNDLE", ""}}));
}

TEST(S3Validation, BucketEndpointAndCredentials) {
  struct Case {
    std::string what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // with a capture would not convert to it.
    void (*change)(Target&);
    // The exact message expected, or nullopt when the target must pass.
    std::optional<std::string> message;
  };
  const std::string bucket_rule =
      "must be 3 to 63 characters of lower-case letters, digits, dots and hyphens, starting and "
      "ending with a letter or digit (dest is bucket or bucket/prefix)";
  // A failing row breaks one rule, as validate returns at the first one broken. The length limits
  // are tried from outside: "ab/x" leaves a bucket of 2 characters, and 64 letters are one over
  // the 63 allowed. "/" strips down to an empty bucket, which fails on length too and shows as ''
  // in the message.
  const Case cases[] = {
      {"valid", [](Target&) {}, std::nullopt},
      {"dots and hyphens", [](Target& t) { t.dest = "my.backups-2"; }, std::nullopt},
      {"aws", [](Target& t) { t.host = ""; }, std::nullopt},
      {"https", [](Target& t) { t.host = "https://s3.eu-central-1.amazonaws.com"; }, std::nullopt},
      {"short", [](Target& t) { t.dest = "ab/x"; },
       "target 'box': bucket 'ab' of the s3 backend " + bucket_rule},
      {"upper case", [](Target& t) { t.dest = "Backups"; },
       "target 'box': bucket 'Backups' of the s3 backend " + bucket_rule},
      {"too long", [](Target& t) { t.dest = std::string(64, 'a'); },
       "target 'box': bucket '" + std::string(64, 'a') + "' of the s3 backend " + bucket_rule},
      {"hyphen last", [](Target& t) { t.dest = "backups-"; },
       "target 'box': bucket 'backups-' of the s3 backend " + bucket_rule},
      {"underscore", [](Target& t) { t.dest = "my_backups"; },
       "target 'box': bucket 'my_backups' of the s3 backend " + bucket_rule},
      {"no bucket", [](Target& t) { t.dest = "/"; },
       "target 'box': bucket '' of the s3 backend " + bucket_rule},
      {"host name", [](Target& t) { t.host = "s3.example.com"; },
       "target 'box': host of the s3 backend must be the endpoint as an http:// or https:// URL "
       "(like https://s3.eu-central-1.amazonaws.com), or empty for AWS"},
      {"scheme only", [](Target& t) { t.host = "https://"; },
       "target 'box': host of the s3 backend must be the endpoint as an http:// or https:// URL "
       "(like https://s3.eu-central-1.amazonaws.com), or empty for AWS"},
      {"region option", [](Target& t) { t.region = "--dump"; },
       "target 'box': region must not start with '-' or contain whitespace/control characters"},
      {"no key id", [](Target& t) { t.user = ""; },
       "target 'box': the s3 backend needs the access key id in user"},
      {"no secret", [](Target& t) { t.password = ""; },
       "target 'box': the s3 backend needs the secret access key in password (a file, env: or "
       "keyring: reference)"},
  };
  for (const auto& c : cases) {
    Target t = bucket_target();
    c.change(t);
    Config config;
    config.targets = {t};
    // Runs the whole configuration's check instead of calling validate directly, so the cases also
    // show that the s3 message comes through it unchanged.
    const auto checked = config.validate();
    if (c.message) {
      // ASSERT ends the test on a mismatch, because the next line reads error(), which needs a
      // failed result.
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().message(), *c.message) << c.what;
    } else {
      // The streamed text is evaluated just when the expectation fails, so error() is not read
      // from a result that passed.
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().message();
    }
  }
}

// What rclone says when the endpoint cannot be reached, and when the server answered.
TEST(S3FirstContact, OnlyAFailedConnectionIsTheAnswer) {
  EXPECT_EQ(first_contact_args({"lsf", ":s3:b/box"}),
            (std::vector<std::string>{"lsf", ":s3:b/box", "--low-level-retries=1"}));
  // In the rows expected to be true, ": dial tcp" is followed by ' ' or ':'. The file name row has
  // it followed by '.', and the two rows with a server's answer lack it.
  const struct {
    const char* label;
    const char* err;
    bool not_reached;
  } cases[] = {
      {"refused",
       "2027/01/03 16:34:46 Failed to lsf with 2 errors: last error was: error in ListJSON: "
       "RequestError: send request failed\ncaused by: Get "
       "\"http://127.0.0.1:45093/b?delimiter=%2F&max-keys=1000&prefix=box%2F\": dial tcp "
       "127.0.0.1:45093: connect: connection refused\n",
       true},
      {"no such host",
       "caused by: Get \"https://s3.invalid/b\": dial tcp: lookup s3.invalid: no such host\n",
       true},
      {"wrong secret",
       "Failed to lsf: SignatureDoesNotMatch: \n\tstatus code: 403, request id: tx0, host id: \n",
       false},
      {"busy server",
       "Failed to lsf: SlowDown: Please reduce your request rate.\n\tstatus code: 503\n", false},
      {"a file named so", "NOTICE: dial tcp.txt: Duplicate object found\nFailed to lsf: 500\n",
       false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure's output, which would otherwise show little more than two
    // booleans.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(not_connected(c.err), c.not_reached);
  }
}

} // namespace
} // namespace skarvel::s3
