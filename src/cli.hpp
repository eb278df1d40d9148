#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "src/commands/table.hpp"

namespace skarvel::cli {

// The ad-hoc target options of `run` and of the commands that read a destination, as given
// (the command turns them into a target).
struct AdHoc {
  std::optional<std::string> host;
  std::string backend = "ssh";
  std::uint16_t port = 22;
  std::optional<std::string> user;
  std::optional<std::string> key;
  std::optional<std::string> password;
  std::optional<std::string> dest;
  std::vector<std::string> sources;
  std::optional<std::string> name;
  std::vector<std::string> excludes;
  std::optional<std::string> bwlimit;
  bool strict_host_key = false;
  std::optional<std::string> crypt_password;
  std::optional<std::string> crypt_salt;
};

struct Init {
  bool force = false;
};
struct Recommend {
  std::string name = "essentials";
  bool write = false;
};
struct Verify {
  std::optional<std::string> target;
  bool probe = false;
  bool json = false;
  AdHoc adhoc;
};
struct Run {
  std::optional<std::string> target;
  bool dry_run = false;
  AdHoc adhoc;
  bool progress = false;
  bool json = false;
};
struct List {
  std::optional<std::string> target;
  bool json = false;
  AdHoc adhoc;
};
struct Check {
  std::optional<std::string> target;
  std::optional<std::string> snapshot;
  bool json = false;
  AdHoc adhoc;
};
struct Restore {
  std::optional<std::string> target;
  std::optional<std::string> snapshot;
  std::vector<std::string> paths;
  std::string to;
  bool dry_run = false;
  bool force = false;
  bool progress = false;
  bool json = false;
  AdHoc adhoc;
};
struct Prune {
  std::optional<std::string> target;
  bool dry_run = false;
  bool json = false;
};
struct SecretsCheck {
  std::optional<std::string> target;
};
struct SecretsSet {
  std::string target;
  std::string field = "password";
  bool stdin = false;
};
struct SecretsMigrate {
  std::optional<std::string> target;
  bool dry_run = false;
};
struct Log {
  std::optional<std::string> target;
  std::optional<std::size_t> limit;
  bool json = false;
};

struct Ls {
  std::optional<std::string> target;
  std::optional<std::string> snapshot;
  std::optional<std::string> path;
  bool recursive = false;
  bool long_form = false;
  bool json = false;
  AdHoc adhoc;
};
struct Find {
  std::optional<std::string> target;
  std::string pattern;
  std::optional<std::string> snapshot;
  bool json = false;
  AdHoc adhoc;
};
struct Diff {
  std::optional<std::string> target;
  std::optional<std::string> old_snapshot;
  std::optional<std::string> new_snapshot;
  bool json = false;
  AdHoc adhoc;
};
struct Stats {
  std::optional<std::string> target;
  bool json = false;
  AdHoc adhoc;
};
struct Mount {
  std::optional<std::string> target;
  std::string dir;
  AdHoc adhoc;
};
struct Adopt {
  std::optional<std::string> target;
  bool yes = false;
  AdHoc adhoc;
};

// The parsed command line. `config` is the `-c` path when one was given; without it the
// command looks for the file itself. `quiet` (`-q`) leaves only warnings and errors. `command`
// is the record of the command the line chose, with its body.
struct Cli {
  std::optional<std::string> config;
  bool quiet = false;
  Command command;
};

// Either a parsed command line, or the exit status the parser already settled (help and
// version printed: 0; usage error or missing command: 2, with help or the error on stderr).
using Parsed = std::variant<Cli, int>;

// Parses the process arguments (argv[0] included) by the command table.
Parsed parse(int argc, const char* const* argv);
// The same by the commands of `table`, in its order (for tests of the grammar itself).
Parsed parse(int argc, const char* const* argv, std::span<const Entry* const> table);

} // namespace skarvel::cli
