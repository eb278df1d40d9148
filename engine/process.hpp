#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"

namespace skarvel::process {

enum class In { null, inherit, data };

// Where a child's stdout or stderr goes. `tee` passes every byte on to our own stream as it
// arrives (so the user sees a tool's complaints live) and keeps the stream's last lines in the
// `Exit`, so a failure can say why in the tool's own words. `tail` keeps those lines and passes
// nothing on: a tool that runs where only our warnings and errors are wanted. `lines` keeps them
// too and hands each line, as it ends, to the command's `on_line` instead of our stream: a tool
// whose output is reported line by line and must not reach our own streams.
enum class Out { inherit, capture, discard, tee, tail, lines };

// Which of a child's output streams a line came from.
enum class Channel { out, err };

// Takes each line of a stream read as `Out::lines`: decoded (invalid UTF-8 replaced by U+FFFD),
// without its line end (LF or CR, so each redraw of a progress meter is a line), trailing blanks
// removed, empty lines left out, and cut after `line_bytes` bytes.
using LineHandler = std::function<void(Channel, std::string_view)>;

// The longest line `Out::lines` hands on; the rest of a longer one is dropped.
inline constexpr std::size_t line_bytes = 65536;

// What a teed stream keeps of itself, whatever its length: its last `tail_lines` non-empty
// lines, each cut after `tail_line_bytes` bytes.
inline constexpr std::size_t tail_lines = 8;
inline constexpr std::size_t tail_line_bytes = 2048;

// Whether a child may outlive us. One that ends with us gets its `death_signal` (SIGKILL unless
// the command says otherwise) from the kernel the moment we die, however we die (and ends at
// once when that happened before it was started far enough to ask for it), and holds the fds
// of `hand_down`, so a lock of ours stays held as long as any of its descendants that kept
// them lives. One that may finish runs to its end whatever happens to us and holds nothing of
// ours: for a step that must not be cut short and that does not work on a destination
// (bringing a VPN down, a ping, a desktop notice). The kernel ties the first to the thread
// that started it, which `run` keeps until the child has ended.
enum class Bond { ends_with_us, may_finish };

// Whether a child stays in our process group or leads one of its own. The signals we send one
// of its own (a stop request, the end of its time) reach the whole group, so a shell's own
// children stop with it; a terminal's Ctrl-C reaches it only through our handler then.
enum class Group { ours, own };

// How long a child that is being stopped (see `Command::timeout`) has between SIGTERM and
// SIGKILL, unless the command says otherwise.
inline constexpr std::chrono::milliseconds stop_grace{5000};

// One child process to start: never through a shell.
struct Command {
  std::vector<std::string> argv; // argv[0] is looked up on PATH
  std::vector<std::pair<std::string, std::string>>
      env; // added to (or replacing in) our environment
  In in = In::null;
  std::string input; // written to the child's stdin when in == In::data, then stdin is closed
  Out out = Out::capture;
  Out err = Out::capture;
  // How many last lines a teed (or tailed) stream keeps: more than `tail_lines` for a tool
  // whose closing report is read, not only its last complaint.
  std::size_t kept_lines = tail_lines;
  // Where the lines of a stream read as `Out::lines` go.
  LineHandler on_line;
  // Every line of a teed (or tailed) stderr that ends with one of these is kept in
  // `Exit::err_collected`, however many there are (a tool's line per file of one kind).
  std::vector<std::string> collect_err;
  Bond bond = Bond::ends_with_us;
  // What the kernel sends a child that ends with us when we die. SIGKILL stops it where it
  // stands; a tool that must clean up behind itself first (a FUSE file system, which unmounts
  // its view on SIGTERM) gets a signal it handles.
  int death_signal = SIGKILL;
  // Names left out of the environment the child inherits from us (before `env` is added).
  std::vector<std::string> unset;
  Group group = Group::ours;
  // When above zero, how long the child may run: one still running after that (or whose group
  // still holds its output open) is stopped — SIGTERM to it, or to its group, and SIGKILL
  // `grace` later — and its `Exit` says `timed_out`. A child of a group of its own is stopped
  // the same way when a stop request comes (see `request_stop`). Once SIGKILL was sent and
  // another `grace` passed, what still holds its output open is no longer waited for.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds grace = stop_grace;
};

// How a child ended. `code` is -1 when it was ended by a signal (then `signal` names it).
struct Exit {
  int code = -1;
  int signal = 0;
  std::string out; // captured stdout (empty unless Out::capture)
  std::string err; // captured stderr (empty unless Out::capture)
  // The last non-empty lines of a teed stream, oldest first (empty unless Out::tee, Out::tail
  // or Out::lines). A line ends at LF or CR (progress meters redraw with CR), a last line without
  // either counts, and each is decoded (invalid UTF-8 replaced by U+FFFD) and trimmed.
  std::vector<std::string> out_tail;
  std::vector<std::string> err_tail;
  std::vector<std::string> err_collected; // see `Command::collect_err`
  bool timed_out = false;                 // stopped at the end of `Command::timeout`

  bool success() const { return code == 0; }
  // The last non-empty line of a teed stderr, or "" when it said nothing.
  std::string last_err_line() const { return err_tail.empty() ? std::string() : err_tail.back(); }
};

// A command that runs on our own terminal, a tool that shows its progress or asks there: stdin
// is ours; stdout and stderr are teed to ours, so the user reads them live, a failure can quote
// the tool, and a closed pipe on our side never reaches the tool.
Command inherited(std::string program, const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::string>> env = {});

// A command whose output is read by us: stdin empty, stdout and stderr captured.
Command captured(std::string program, const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> env = {});

// The error of a tool that ended badly, in the tool's name: "{what} failed (exit {code})", or
// "{what} was killed by {SIGNAME}" for a child ended by a signal. `what` is usually the program
// ("rsync"), sometimes a step ("rclone purge").
Error failure(std::string_view what, const Exit& exit);

// `error` with what the tool said as its last cause, so the message reads "{error}: {said}"
// ("rsync failed (exit 255): ssh: connect to host nas port 22: Connection refused"); `error`
// unchanged when `said` is empty.
Error with_cause(Error error, std::string_view said);

// The name of a signal as the kernel's headers spell it ("SIGKILL"), or "signal {n}".
std::string signal_name(int signal);

// Starts the command, feeds stdin, drains both captured streams without deadlock and waits.
// Returns an Error only when the child could not be started or waited for; a program that is
// not on PATH is such an error, with the system's reason ("No such file or directory") as cause.
Result<Exit> run(const Command& command);

// The system's reason of a start failure from `run` (its innermost cause), so a caller can head
// it with its own message instead of repeating "could not start {program}".
Error start_reason(const Error& error);

// The runner seam: operations that start tools take one of these, so tests can script exits.
using Runner = std::function<Result<Exit>(const Command&)>;

// The real runner, wrapping `run`.
Runner default_runner();

// `command` with each teed stream kept only as its tail (`Out::tee` becomes `Out::tail`): the
// tool runs as it would, but nothing of it reaches our own streams.
Command muted(Command command);

// A runner that runs every command `muted` through `runner`.
Runner muted(Runner runner);

// `command` with each stream that would reach our own (teed or inherited) read as `Out::lines`
// and handed to `on_line`: the tool runs as it would, its stdin as before, but its output only
// reaches us as lines (and its tail).
Command lined(Command command, LineHandler on_line);

// A runner that runs every command `lined` through `runner`.
Runner lined(Runner runner, LineHandler on_line);

// Stops the child that `run` is waiting for by sending it `signal` (its whole group when it
// leads one of its own, SIGTERM and SIGKILL following as at the end of its time), and does the
// same to every child `run` starts afterwards until `clear_stop`, so a tool started just as the
// request came stops too. Running companions (`start`) get the signal as well, so none is left
// behind when a second signal ends us before their owners could close them. For commands that
// handle SIGINT/SIGTERM themselves; safe to call from a signal handler. Children stay in our
// process group, so a terminal's Ctrl-C reaches them anyway; this covers a signal sent to our pid
// alone.
void request_stop(int signal) noexcept;

// Ends a stop request: children started from now on run to their end.
void clear_stop() noexcept;

// True while a stop request is in force.
bool stop_requested() noexcept;

// True when `runner` is `default_runner()`: the commands it runs are real processes, so a
// companion started beside them (see `start`) is one they can use.
bool is_default(const Runner& runner);

// A child that runs beside us until we end it (ssh's connection master), not waited for by
// `run`: its stdin and stdout are /dev/null, its stderr a pipe that we read (`err_fd`). While it
// runs, a stop request (`request_stop`) reaches it too. Dropping one that was not reaped
// ends it with SIGTERM and reaps it, so none outlives its owner.
class Companion {
public:
  Companion() = default;
  Companion(Companion&& other) noexcept;
  Companion& operator=(Companion&& other) noexcept;
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  ~Companion();

  bool running() const { return m_pid > 0; }
  int pid() const { return m_pid; }
  // Our end of its stderr (-1 once reaped): EOF there means it has exited.
  int err_fd() const { return m_err; }
  // Sends it `signal` (while it has not been reaped).
  void signal(int signal) const;
  // Waits for it to end and collects its status; `code`/`signal` as for `run`, no output.
  Exit reap();

private:
  friend Result<Companion> start(const Command& command);
  void forget();

  int m_pid = 0;
  int m_err = -1;
};

// A child that we talk with while it runs, a remote shell that takes one step after another:
// its stdin and stdout are pipes of ours, its stderr goes as the command's `err` says (teed,
// tailed, lined or captured). A stop request reaches it as it reaches a companion. Dropping one
// that still runs is `finish` without the answer.
class Session {
public:
  Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  bool running() const;
  // Writes all of `text` to its stdin, reading its output meanwhile so that neither side waits
  // on the other. False when it reads no more (it ended, or closed its stdin).
  bool send(std::string_view text);
  // The next line of its stdout, without its line end (LF, or CR LF), reading its stderr
  // meanwhile; nothing once its stdout has ended.
  std::optional<std::string> line();
  // Closes its stdin, reads the rest of its output and waits for it: how it ended, as `run`
  // tells it (`out` what it still wrote on stdout, `err` or `err_tail` as its `err` mode keeps).
  Exit finish();

  // What a running session holds; only process.cpp knows it.
  struct State;

private:
  friend Result<Session> talk(const Command& command);
  std::unique_ptr<State> m_state;
};

// Starts `command` as a session (its `in` and `out` settings are not used). An Error when it
// could not be started, with the system's reason as cause.
Result<Session> talk(const Command& command);

// Starts `command` (its stdin, stdout and stderr settings are not used) as a companion. An
// Error when it could not be started, with the system's reason as cause.
Result<Companion> start(const Command& command);

// Hands `fd` down to every child started from now on that ends with us, as its fd 3 (the next
// one as 4, …), until `withdraw(fd)`: a lock held through it then stays held while such a child
// or any of its descendants keeps it open, even after we died. Our own copy of `fd` is what is
// handed down, so `fd` may be closed afterwards. Errors: the system's reason when no copy
// could be made, "too many fds handed down" past 16.
Result<void> hand_down(int fd);

// Stops handing `fd` down and closes our copy; nothing when it was not handed down.
void withdraw(int fd) noexcept;

} // namespace skarvel::process
