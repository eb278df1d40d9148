#include "engine/history.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/io.hpp"
#include "engine/text.hpp"

namespace skarvel::history {
namespace {

bool lock_exclusive(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` still names the file open as `fd`. A trim renames a new file over the
// path, so a lock taken on the old file while waiting guards nothing any more.
bool still_current(int fd, const std::filesystem::path& path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
         same_file(open_file, named);
}

// Reads the whole file that `locked_fd` has open, through a read-only open of `path` (the
// append descriptor is write-only); nothing when that is no longer the same file.
std::optional<std::string> read_locked(int locked_fd, const std::filesystem::path& path) {
  const auto in = io::open_no_link(path, O_RDONLY);
  struct stat a {};
  struct stat b {};
  if (!in || ::fstat(in->get(), &a) != 0 || ::fstat(locked_fd, &b) != 0 || !same_file(a, b)) {
    return std::nullopt;
  }
  auto content = io::read_all(in->get());
  if (!content) {
    return std::nullopt;
  }
  return std::move(*content);
}

// Called with the history locked: every other appender waits for us and then re-opens the
// renamed file, so nothing is appended between the read and the rename.
void trim_locked(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= max_bytes) {
    return;
  }
  const auto content = read_locked(fd, path);
  if (!content) {
    return;
  }
  (void)io::write_private(path, trimmed(*content), io::Links::refuse);
}

// The entry one history line holds, or nothing when it holds none.
std::optional<LogEntry> entry_of(std::string_view line) {
  // Without exceptions: a line cut short by a full disk must not stop the rest being read.
  const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) {
    return std::nullopt;
  }
  const auto string_at = [&json](const char* key) -> const std::string* {
    const auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                     : nullptr;
  };
  const std::string* time = string_at("time");
  const std::string* op = string_at("op");
  const std::string* target = string_at("target");
  const std::string* detail = string_at("detail");
  const auto ok = json.find("ok");
  if (time == nullptr || op == nullptr || target == nullptr || detail == nullptr ||
      ok == json.end() || !ok->is_boolean()) {
    return std::nullopt;
  }
  return LogEntry{*time, *op, *target, ok->get<bool>(), *detail};
}

} // namespace

LogEntry LogEntry::make(std::string op, std::string target, bool ok, std::string detail) {
  return LogEntry{now(), std::move(op), std::move(target), ok, std::move(detail)};
}

std::string now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::array<char, 32> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer.data(), n);
}

std::filesystem::path file_path(const std::filesystem::path& config_path) {
  const std::filesystem::path dir = config_path.parent_path();
  return (dir.empty() ? std::filesystem::path(".") : dir) / "history.jsonl";
}

Result<std::string> to_json_line(const LogEntry& entry) {
  try {
    nlohmann::ordered_json json;
    json["time"] = entry.time;
    json["op"] = entry.op;
    json["target"] = entry.target;
    json["ok"] = entry.ok;
    json["detail"] = entry.detail;
    // A detail can carry raw bytes from a tool; a replaced byte beats a lost history line.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("serialize log entry");
  }
}

std::string trimmed(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
  }
  const std::size_t first = lines.size() > kept_lines ? lines.size() - kept_lines : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  if (lines.empty()) {
    out.push_back('\n');
  }
  return out;
}

History parse(std::string_view content) {
  History history;
  std::size_t number = 0;
  for (const std::string_view line : text::lines(content)) {
    ++number;
    if (text::trim(line).empty()) {
      continue;
    }
    if (auto entry = entry_of(line)) {
      history.entries.push_back(std::move(*entry));
    } else {
      history.bad_lines.push_back(number);
    }
  }
  return history;
}

Result<History> read(const std::filesystem::path& config_path) {
  const std::filesystem::path path = file_path(config_path);
  auto file = io::open_no_link(path, O_RDONLY);
  if (!file) {
    if (file.error() == Error::from_errno(ENOENT)) {
      return History{};
    }
    return std::move(file).error().context("could not read {}", path.string());
  }
  SKARVEL_TRY_ASSIGN(const std::string content, io::read_all(file->get()), "could not read {}",
                     path.string());
  return parse(content);
}

Result<void> append(const std::filesystem::path& config_path, const LogEntry& entry) {
  const std::filesystem::path path = file_path(config_path);
  SKARVEL_TRY_ASSIGN(std::string line, to_json_line(entry));
  line += '\n';

  // Open, lock, and make sure the locked file is still the one the path names; a trim that
  // finished while we waited has put a new file there.
  // Closing the file also drops the lock held through it.
  io::Fd file;
  bool locked = false;
  for (;;) {
    SKARVEL_TRY_ASSIGN(file, io::open_no_link(path, O_WRONLY | O_APPEND | O_CREAT, 0600),
                       "could not open {}", path.string());
    // Someone else's file at the history's name (a sticky folder lets them put one there) would
    // receive every line: what is backed up where, and why it failed.
    struct stat owner {};
    if (::fstat(file.get(), &owner) == 0 && owner.st_uid != ::geteuid()) {
      return Error::make("owned by uid {}, not by you", owner.st_uid)
          .context("could not open {}", path.string());
    }
    locked = lock_exclusive(file.get());
    if (!locked || still_current(file.get(), path)) {
      break;
    }
  }
  (void)::fchmod(file.get(), 0600);

  // A write cut short (a full disk) would leave half a line for the next one to be glued to;
  // under the lock nobody else appended since, so the file goes back to where it was.
  struct stat before {};
  const bool measured = locked && ::fstat(file.get(), &before) == 0;
  if (auto written = io::write_all(file.get(), line); !written) {
    if (measured && ::ftruncate(file.get(), before.st_size) != 0) {
      return std::move(written).error().context(
          "could not write log line, and the part written stays in {} ({})", path.string(),
          Error::from_errno(errno).message());
    }
    return std::move(written).error().context("could not write log line");
  }
  // Without the lock (a file system without flock) a trim could drop another process's line.
  if (locked && still_current(file.get(), path)) {
    trim_locked(file.get(), path);
  }
  return {};
}

} // namespace skarvel::history
