/*
 * Gives tests a scratch directory, small file readers and writers, a way to launch the built
 * binary, and helpers for ports, host name and clock. Failures go two ways: the readers answer a
 * path they cannot read with an empty result, while making a temp directory, writing, launching
 * and picking a port throw. A launch builds an argv from a SkarvelRun, wraps it from the inside
 * out and hands it to process::run.
 */
#include "tests/support/support.hpp"

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/snapshot.hpp"

namespace skarvel::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "skarvel-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // mkdtemp has filled in the X characters of templ in place. Resolving symlinks here keeps m_path
  // equal to what a program reports after resolving a path.
  m_path = std::filesystem::canonical(templ);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only trees (snapshots, 0500 dirs); open them up so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           m_path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the symlink test keeps the chmod from reaching a folder
    // outside the tree. The rights must be added before the increment, because that is when the
    // iterator opens the folder: a 0500 one becomes 0700 first.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("could not write " + path.string());
  }
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    // A link to a regular file counts as a file and yields its target's content, while links to
    // folders are not entered.
    if (it->is_regular_file()) {
      files[std::filesystem::relative(it->path(), dir).string()] = read_file(it->path());
    }
  }
  return files;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links. A failure gives 0, so a missing path and a file with mode 0000 look the
  // same.
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return static_cast<unsigned>(st.st_mode) & 07777U;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string skarvel_binary() {
  if (const char* override_bin = std::getenv("SKARVEL_TEST_BINARY"); override_bin != nullptr) {
    return override_bin;
  }
  return SKARVEL_BINARY;
}

std::filesystem::path source_dir() { return SKARVEL_SOURCE_DIR; }

std::string fixture(const std::string& dir, const std::string& name) {
  return read_file(source_dir() / "tests/fixtures" / dir / name);
}

process::Exit run_skarvel(const SkarvelRun& run) {
  process::Command command;
  command.argv.push_back(skarvel_binary());
  command.argv.insert(command.argv.end(), run.args.begin(), run.args.end());
  command.env = run.env;
  if (!run.input.empty()) {
    command.in = process::In::data;
    command.input = run.input;
  }
  // The child runs in `cwd` through env -C, so the test process never changes directory.
  if (!run.cwd.empty()) {
    command.argv.insert(command.argv.begin(), {"env", "-C", run.cwd.string()});
  }
  // The shell binds the file and becomes the binary: the namespace is the child's alone.
  if (!run.machine_id.empty()) {
    // Each wrapper goes in front of the previous one, so with cwd also set the order is unshare,
    // sh with its script, the machine_id path, env -C with the cwd, the binary, its arguments. The
    // script gets the path as $0 and everything after it as $@, and the && stops the binary from
    // running if the mount fails.
    command.argv.insert(command.argv.begin(),
                        {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         "mount --bind \"$0\" /etc/machine-id && exec \"$@\"",
                         run.machine_id.string()});
  }
  auto result = process::run(command);
  if (!result) {
    throw std::runtime_error("could not run skarvel: " + result.error().message());
  }
  return *result;
}

std::string host_name() {
  // The array starts zeroed and its last byte is held back from gethostname, so a truncated name
  // still ends in a zero.
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name.data();
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("free_port: socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // A port of 0 would send a test's server and its client to different places.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("free_port: ") + std::strerror(err));
  }
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

void next_second() {
  const std::string now = snapshot::timestamp();
  while (snapshot::timestamp() == now) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace skarvel::test
