/*
 * Says which machine a set of snapshots belongs to, as text with a hashed machine id and a host
 * name. The id comes from the machine-id file or, when that gives nothing, from a random id kept
 * in a folder; render and parse turn an owner into text and back, and foreign words the error for
 * snapshots of another machine. A folder given to set_folder counts for calls of this_machine()
 * that come after it.
 */
#include "engine/owner.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "engine/io.hpp"
#include "engine/paths.hpp"
#include "engine/sha256.hpp"
#include "engine/text.hpp"

namespace skarvel::owner {
namespace {

namespace fs = std::filesystem;

// parse trims a line before it looks for the key, so a line with the key and no value loses this
// blank, does not match and leaves the machine empty.
constexpr std::string_view machine_key = "machine ";
constexpr std::string_view host_key = "host ";
constexpr std::string_view stand_in_name = "skarvel-machine-id";

std::optional<fs::path>& folder_setting() {
  static std::optional<fs::path> folder;
  return folder;
}

// The id in the text of a machine-id file: its first line, trimmed; "" when there is none.
std::string id_in(const std::string& text) {
  return std::string(text::trim(std::string_view(text).substr(0, text.find('\n'))));
}

Result<std::string> random_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until all 16 are there; they become 32 hex digits.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return Error::from_errno(errno).context("could not make a machine id");
    }
  }
  std::string id;
  for (const unsigned char b : bytes) {
    id += fmt::format("{:02x}", b);
  }
  return id;
}

// The stand-in id kept in `folder`, made on first use.
Result<std::string> kept_id(const std::optional<fs::path>& folder) {
  const std::optional<fs::path> where = folder ? folder : paths::cache_dir();
  if (!where) {
    return Error("this machine has no /etc/machine-id and no folder to keep an id of its own in");
  }
  const fs::path path = *where / stand_in_name;
  // A missing, unreadable or blank file leads to a new random id, and with a new id this machine
  // counts as another owner.
  if (auto text = io::read_file(path); text && !id_in(*text).empty()) {
    return id_in(*text);
  }
  SKARVEL_TRY_ASSIGN(const std::string id, random_id());
  SKARVEL_TRY(io::make_private_dirs(*where), "could not write {}", path.string());
  SKARVEL_TRY(io::write_private(path, id + "\n", io::Links::refuse), "could not write {}",
              path.string());
  return id;
}

std::string host_name() {
  std::array<char, 256> name{};
  // The last byte is not handed over and stays zero, which ends the string even if a long name is
  // cut.
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return text::lossy_utf8(name.data());
}

} // namespace

std::string render(const Owner& owner) {
  return fmt::format("{}\n{}{}\n", machine_line(owner.machine), host_key, owner.host);
}

std::string machine_line(std::string_view machine) {
  return fmt::format("{}{}", machine_key, machine);
}

std::optional<Owner> parse(std::string_view text) {
  Owner owner;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with(machine_key)) {
      owner.machine = std::string(text::trim(line.substr(machine_key.size())));
    } else if (line.starts_with(host_key)) {
      for (const char c : text::lossy_utf8(text::trim(line.substr(host_key.size())))) {
        // foreign puts the host into a message, so control characters are dropped. Without the
        // cast, the bytes of non-ASCII letters would be negative where char is signed and be
        // dropped too.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
          owner.host += c;
        }
      }
    }
  }
  if (owner.machine.empty()) {
    return std::nullopt;
  }
  return owner;
}

// The prefix ties the hash to this use, and the owner text shows no raw machine id.
std::string hashed(std::string_view id) { return sha256::hex(fmt::format("skarvel-owner:{}", id)); }

void set_folder(std::optional<fs::path> folder) { folder_setting() = std::move(folder); }

Result<Owner> this_machine(const fs::path& machine_id, const std::optional<fs::path>& folder) {
  std::string id;
  if (auto text = io::read_file(machine_id)) {
    id = id_in(*text);
  }
  if (id.empty()) {
    SKARVEL_TRY_ASSIGN(id, kept_id(folder));
  }
  return Owner{.machine = hashed(id), .host = host_name()};
}

Result<Owner> this_machine() { return this_machine("/etc/machine-id", folder_setting()); }

Error foreign(std::string_view name, std::string_view root, const Owner& found) {
  return Error::make("target '{}': {} holds the snapshots of '{}' — give this target a name of "
                     "its own on this machine, or run `skarvel adopt -t {}` if this machine "
                     "replaces that one",
                     name, root, found.host, name);
}

} // namespace skarvel::owner
