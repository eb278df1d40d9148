#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// What the fuzz targets share: the input as text, cut into fields, and the way a broken
// property ends a run (a message and abort(), which libFuzzer reports as a crash and keeps).
namespace skarvel::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `text` cut at each `separator` into at most `count` fields; the last field takes the rest,
// separators included, and missing fields are empty. Seed files are written the same way.
inline std::vector<std::string_view> fields(std::string_view text, char separator,
                                            std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      break;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  parts.resize(count);
  return parts;
}

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) {
    broken(what);
  }
}

} // namespace skarvel::fuzz
