/*
 * Answers questions about the backends from one fixed table of descriptor pointers, whose order
 * decides both how lists read and which backend is asked first. Lookups go by enumeration value or
 * by spelling, and the list of secret fields is gathered by asking each descriptor about each
 * field of a target. Hooks that a backend may lack are null pointers and are skipped.
 */
#include "engine/backends.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/backends/local/backend.hpp"
#include "engine/backends/rclone/backend.hpp"
#include "engine/backends/s3/backend.hpp"
#include "engine/backends/ssh/backend.hpp"
#include "engine/config_fields.hpp"
#include "engine/text.hpp"

namespace skarvel::backends {
namespace {

// Every backend, in the order messages and help list them.
constexpr const Descriptor* const registered[] = {
    &ssh::backend, &rclone::backend, &rclone::ftp_backend, &s3::backend, &local::backend,
};

} // namespace

bool Descriptor::holds_secret(std::string_view field) const {
  return std::ranges::find(secrets, field) != secrets.end();
}

std::span<const Descriptor* const> all() { return registered; }

const Descriptor& of(Backend backend) {
  for (const Descriptor* descriptor : registered) {
    if (descriptor->backend == backend) {
      return *descriptor;
    }
  }
  // Every value of the enumeration has its descriptor; the first one stands in for a value
  // outside it, as its spelling does.
  return *registered[0];
}

// Compares the whole spelling, case included, so "SSH" or an empty text gives null; check the
// result before using it.
const Descriptor* find(std::string_view spelling) {
  for (const Descriptor* descriptor : registered) {
    if (descriptor->spelling == spelling) {
      return descriptor;
    }
  }
  return nullptr;
}

std::span<const std::string_view> secret_fields() {
  // Built once, on the first call, and kept for the life of the program, so the returned span
  // stays valid. The order is that of `target_fields`, and a field that several backends hold
  // secret appears once.
  static const std::vector<std::string_view> fields = [] {
    std::vector<std::string_view> found;
    for (const auto& field : config_fields::target_fields) {
      if (std::ranges::any_of(registered, [&](const Descriptor* descriptor) {
            return descriptor->holds_secret(field.key);
          })) {
        found.push_back(field.key);
      }
    }
    return found;
  }();
  return fields;
}

std::string spelled(bool (*pick)(const Descriptor&), std::string_view separator,
                    std::string_view last, Notes notes) {
  std::vector<std::string> names;
  for (const Descriptor* descriptor : registered) {
    if (pick(*descriptor)) {
      std::string name(descriptor->spelling);
      if (notes == Notes::with && !descriptor->adhoc_note.empty()) {
        name += ' ';
        name += descriptor->adhoc_note;
      }
      names.push_back(std::move(name));
    }
  }
  return text::joined(names, separator, last);
}

std::optional<std::string> helper_answer() {
  for (const Descriptor* descriptor : registered) {
    if (descriptor->helper_answer != nullptr) {
      // The first backend with an answer wins; the hooks after it are not called.
      if (auto answer = descriptor->helper_answer()) {
        return answer;
      }
    }
  }
  return std::nullopt;
}

void set_cache_folder(const std::filesystem::path& folder) {
  for (const Descriptor* descriptor : registered) {
    if (descriptor->set_cache_folder != nullptr) {
      descriptor->set_cache_folder(folder);
    }
  }
}

} // namespace skarvel::backends
