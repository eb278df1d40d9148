/*
 * Builds what an ssh child process is started with: argument lists, the transport string for
 * rsync, and the environment that hands over a password. ssh_options is the common base; the
 * probe, the long command and the transport each append their own extras to it, so a change there
 * reaches all three. For password logins, install_askpass must succeed first, because askpass_env
 * needs the path it returns. The secret travels in the environment and is not written into the
 * script.
 */
#include "engine/backends/ssh/ssh.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/text.hpp"

namespace skarvel::ssh {
namespace {

std::string login(const Target& target) { return target.ssh_dest(); }

// rsync splits its -e string on spaces and honours single quotes, in which '' stands for one
// quote. A quote outside quotes would be taken as the start of a quoted word, so elements with
// one are wrapped as well.
std::string transport_word(const std::string& element) {
  if (element.find_first_of(" '\"") == std::string::npos) {
    return element;
  }
  // For example, /home/o'neil/key becomes '/home/o''neil/key': the inner quote is doubled and the
  // whole is wrapped, though it holds no space.
  std::string word = "'";
  for (const char c : element) {
    if (c == '\'') {
      word += "''";
    } else {
      word.push_back(c);
    }
  }
  word += '\'';
  return word;
}

// Creates the directory and makes it ours alone. The script placed in it is run by ssh with
// the secret in its environment, so a directory that belongs to somebody else is refused.
Result<void> prepare_private_dir(const std::filesystem::path& dir) {
  // A directory that already exists is no error here, so an old one goes through the same checks
  // below as a new one.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Error(ec.message());
  }
  // Examined before it is made private, without following a link: chmod would otherwise
  // change whatever a planted link points to.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error::from_errno(errno);
  }
  // lstat describes the link itself, so a symbolic link fails here even when it points to a
  // directory.
  if (!S_ISDIR(st.st_mode)) {
    return Error("not a directory");
  }
  // Root may chmod anybody's directory, so the owner is compared here instead of relying on chmod
  // to fail.
  if (st.st_uid != ::geteuid()) {
    return Error("the directory belongs to another user");
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Error::from_errno(errno);
  }
  return {};
}

} // namespace

std::optional<std::string> askpass_answer() {
  if (std::getenv("SKARVEL_ASKPASS") == nullptr) {
    return std::nullopt;
  }
  // A missing secret gives an empty answer without a newline, while a secret that is set but empty
  // gives a lone newline.
  const char* secret = std::getenv("SKARVEL_SSH_SECRET");
  return secret == nullptr ? std::string() : text::lossy_utf8(secret) + "\n";
}

bool has_password(const Target& target) { return !text::trim(target.password).empty(); }

std::vector<std::string> ssh_options(const Target& target) {
  std::vector<std::string> options{"-p", std::to_string(target.port)};
  if (target.key) {
    options.emplace_back("-i");
    // The path is stored unquoted, as ssh takes it in an argument list; transport quotes it later
    // if needed.
    options.push_back(paths::expand_tilde(*target.key).string());
  }
  options.emplace_back("-o");
  // With accept-new, ssh records the key of an unknown host but still refuses one whose key has
  // changed.
  options.emplace_back(target.strict_host_key ? "StrictHostKeyChecking=yes"
                                              : "StrictHostKeyChecking=accept-new");
  options.emplace_back("-o");
  options.emplace_back("ServerAliveInterval=15");
  if (has_password(target)) {
    options.insert(options.end(),
                   {"-o", "PasswordAuthentication=yes", "-o", "KbdInteractiveAuthentication=yes"});
  }
  return options;
}

std::vector<std::string> probe_command_args(const Target& target, std::string_view command) {
  std::vector<std::string> args = ssh_options(target);
  // BatchMode stops ssh from asking for a password, so it would also silence the askpass helper
  // and must stay out when a password is set.
  if (!has_password(target)) {
    args.insert(args.end(), {"-o", "BatchMode=yes"});
  }
  args.emplace_back("-o");
  args.emplace_back(connect_timeout);
  args.push_back(login(target));
  args.emplace_back(command);
  return args;
}

std::vector<std::string> remote_command_args(const Target& target, std::string_view command) {
  std::vector<std::string> args = ssh_options(target);
  args.push_back(login(target));
  args.emplace_back(command);
  return args;
}

std::string transport(const Target& target) {
  std::string line = "ssh";
  std::vector<std::string> options = ssh_options(target);
  if (!target.ssh_multiplex) {
    options.emplace_back("-o");
    options.emplace_back(connect_timeout);
  }
  for (const auto& element : options) {
    line += ' ';
    line += transport_word(element);
  }
  return line;
}

std::optional<std::filesystem::path> askpass_dir() { return paths::runtime_or_cache_dir(); }

Result<std::filesystem::path> install_askpass() {
  const auto dir = askpass_dir();
  if (!dir) {
    return Error("no directory for the askpass helper (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME "
                 "are unset)");
  }
  const auto fail = [&](Error reason) {
    return std::move(reason).context("could not prepare the askpass helper in {}",
                                     text::lossy_utf8(dir->native()));
  };
  if (auto prepared = prepare_private_dir(*dir); !prepared) {
    return fail(std::move(prepared).error());
  }
  const std::filesystem::path script = *dir / askpass_script_name;
  // Written only once the directory has passed its checks, and on each call, so whatever an
  // existing script held is replaced.
  if (auto written = io::write_private(script, askpass_script); !written) {
    return fail(std::move(written).error());
  }
  // ssh executes this file, so its owner needs the execute bit whatever mode the write left.
  if (::chmod(script.c_str(), 0700) != 0) {
    return fail(Error::from_errno(errno));
  }
  return script;
}

Env askpass_env(const std::filesystem::path& script, std::string secret) {
  std::string display = ":0";
  if (const char* value = std::getenv("DISPLAY"); value != nullptr && text::is_valid_utf8(value)) {
    display = value;
  }
  return Env{{"SSH_ASKPASS", script.string()},
             {"SSH_ASKPASS_REQUIRE", "force"},
             {"SKARVEL_SSH_SECRET", std::move(secret)},
             {"DISPLAY", std::move(display)}};
}

process::Command probe(const Target& target, std::string_view command, Env env) {
  return process::captured("ssh", probe_command_args(target, command), std::move(env));
}

std::string transport_with(std::string line, const std::vector<std::string>& options) {
  for (const auto& element : options) {
    line += ' ';
    line += transport_word(element);
  }
  return line;
}

Result<void> make_private_dir(const std::filesystem::path& dir) { return prepare_private_dir(dir); }

} // namespace skarvel::ssh
