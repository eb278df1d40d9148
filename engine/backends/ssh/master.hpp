#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backends/ssh/ssh.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/leftovers.hpp"
#include "engine/process.hpp"

// One SSH connection shared by every step a command takes on a target: a master connection
// (ssh's ControlMaster) that this program starts, owns and ends, and the options that send the
// other ssh calls (rsync's too) through it.
namespace skarvel::ssh_master {

// The longest socket path we hand to ssh. sun_path holds 108 bytes with the terminating NUL,
// and the master binds a temporary name first: the path with "." and 16 characters added.
inline constexpr std::size_t max_socket_path = 108 - 1 - 17;

// The socket of one master: "{dir}/cm-{pid}-{serial}", so that two runs, or two targets of one
// run, never meet at the same path. Nothing when the path is too long for a socket.
std::optional<std::filesystem::path> socket_path(const std::filesystem::path& dir, long pid,
                                                 unsigned serial);

// The path as ssh's ControlPath reads it: ssh expands "%" tokens there, so each "%" is doubled.
std::string control_path(const std::filesystem::path& socket);

// Arguments (without "ssh") of the master: the target's options, BatchMode=yes unless a
// password is set, `ssh::connect_timeout`, "-M", "-S" and the socket, ControlPersist=no (it stays
// our child, whatever the user's ssh configuration says), "-N" (no session of its own) and the
// login.
std::vector<std::string> master_args(const Target& target, const std::filesystem::path& socket);

// The options that send one ssh through the master: "-S", the socket, "-o", "ControlMaster=no".
std::vector<std::string> client_options(const std::filesystem::path& socket);

// `command` (an "ssh" one) with `options` placed before its own arguments; unchanged when
// `options` is empty or the program is not ssh.
process::Command through(process::Command command, const std::vector<std::string>& options);

// rsync arguments with `options` appended to the ssh transport that follows "-e"; unchanged when
// `options` is empty or there is no "-e".
std::vector<std::string> through_transport(std::vector<std::string> args,
                                           const std::vector<std::string>& options);

// What a master that failed said about it: its last stderr line (ssh's notice that it recorded
// a new host key passed over), or "ssh exited {code}" when it said nothing.
std::string failure_reason(std::string_view err, const process::Exit& exit);

// True when what a master said on its way out (its stderr) tells that the host could not be
// reached: the connection was refused or timed out, the host had no route or no address, or it
// accepted and never greeted. A login of its own would fail the same way.
bool unreachable(std::string_view err);

// The folder of our own under /tmp that a master's socket goes to when XDG_RUNTIME_DIR is not
// set (or is no place for it): "skarvel-{pid}-" and six characters of mkdtemp's.
inline constexpr std::string_view tmp_dir_prefix = leftovers::tmp_dir_prefix;

// Where the socket of a master goes: a folder, and whether it was made for that master alone
// (it is removed with the socket then).
struct Place {
  std::filesystem::path dir;
  bool own = false;
};

// The first place where the socket path of master `serial` of process `pid` fits: "skarvel"
// under XDG_RUNTIME_DIR when that is an existing folder (made ours alone, 0700; passed over when
// it is not a folder of ours), else a new folder "{tmp}/skarvel-{pid}-XXXXXX" (mkdtemp), else
// `fallback` (created private when missing). Errors: "could not prepare {fallback}" over the
// reason, "the socket path in {fallback} is too long".
Result<Place> socket_place(const std::filesystem::path& fallback, const std::filesystem::path& tmp,
                           long pid, unsigned serial);

// A running master connection. `open` returns once the master has logged in and listens on its
// socket; dropping it (or `close`) asks the master to exit (`ssh -O exit`), reaps it and removes
// the socket if it is still there. A stop request ends the master with the running tool.
class Master {
public:
  // Starts the master for `target`, with `env` (the askpass hand-off) for its login, its
  // socket in `socket_place(fallback, "/tmp", …)`. Errors: those of `socket_place`, ssh's start
  // failure, the master's own reason when it exited (`ended` then holds its exit and all it
  // said) or disabled sharing, and "interrupted" on a stop request while it logs in.
  static Result<Master> open(const Target& target, const std::filesystem::path& fallback,
                             const ssh::Env& env, std::optional<process::Exit>& ended);

  Master() = default;
  Master(Master&& other) noexcept = default;
  Master& operator=(Master&& other) noexcept;
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  ~Master();

  // The options for `through` and `through_transport`; empty once closed.
  const std::vector<std::string>& options() const { return m_options; }

  // Ends the master and reaps it; nothing to do when it is not running.
  void close();

private:
  process::Companion m_companion;
  std::filesystem::path m_socket;
  // The folder made for the socket alone, removed with it; empty for a shared one.
  std::filesystem::path m_own_dir;
  std::string m_login;
  std::vector<std::string> m_options;
};

} // namespace skarvel::ssh_master
