/*
 * Classifies, trims, splits and escapes byte strings that should be UTF-8 but may not be. The
 * scanning functions take one sequence at a time off the front of a view with decode(). Where it
 * fails, those that carry on ask invalid_length() how many bytes to skip, and since that is at
 * least 1, their loops end. Trimming at the end works backwards instead, trying short suffixes
 * until one decodes. Functions that return views point into the caller's text, which must outlive
 * them, while those returning std::string build a new one.
 */
#include "engine/text.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace skarvel::text {
namespace {

// A code point and the 1 to 4 bytes it took, which is how far a caller advances.
struct Decoded {
  char32_t c;
  std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of `s`; nothing when the bytes there are
// not a valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Decoded> decode(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  // Plain char may be signed; without the cast a lead byte such as 0xC3 would be negative and pass
  // for ASCII below.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return Decoded{b0, 1};
  }
  std::size_t length = 0;
  char32_t c = 0;
  // The smallest code point that needs this many bytes. A smaller result is overlong: C0 AF gives
  // 0x2F, below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return std::nullopt;
  }
  if (s.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return std::nullopt;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{c, length};
}

// Length of the maximal prefix of an invalid sequence at the start of `s` (at least 1), so one
// U+FFFD stands for each broken sequence as the Unicode "maximal subpart" practice does.
std::size_t invalid_length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; callers come here only after
  // decode() has failed on a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t expected = 0;
  // C0 and C1 could only begin overlong forms and F5 and above only values past the limit, so
  // these leads count as one broken byte each.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    expected = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    expected = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    expected = 4;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < expected && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Only the second byte can reveal an overlong form, a surrogate or a value that is too large.
    // For E0 80 80 the 80 is below A0, so the result is 1 and the two 80 bytes are then judged on
    // their own. For E2 82 78 the 82 fits and the 78 does not, giving 2.
    if (i == 1) {
      if (b0 == 0xE0) {
        lo = 0xA0;
      } else if (b0 == 0xED) {
        hi = 0x9F;
      } else if (b0 == 0xF0) {
        lo = 0x90;
      } else if (b0 == 0xF4) {
        hi = 0x8F;
      }
    }
    if (b < lo || b > hi) {
      break;
    }
  }
  return i;
}

// Encodes without checking for surrogates or the upper limit; that is left to the caller. U+FFFD
// takes the three-byte branch and gives EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the white-space character that ends `s`, or 0.
std::size_t trailing_space_length(std::string_view s) {
  // A UTF-8 sequence is at most four bytes long; try each possible start.
  for (std::size_t length = 1; length <= 4 && length <= s.size(); ++length) {
    auto d = decode(s.substr(s.size() - length));
    // The sequence must fill the whole suffix. In "a" followed by FF, the two-byte suffix decodes
    // as "a" with length 1, which is not the end of the text.
    if (d && d->length == length) {
      return is_white_space(d->c) ? length : 0;
    }
  }
  // The text ends in invalid bytes, which stops trim_end() there.
  return 0;
}

} // namespace

bool is_white_space(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    // The one run of neighbouring code points long enough to test as a range.
    return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    auto d = decode(s);
    if (!d || !is_white_space(d->c)) {
      break;
    }
    s.remove_prefix(d->length);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const std::size_t length = trailing_space_length(s);
    if (length == 0) {
      break;
    }
    s.remove_suffix(length);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool has_white_space_or_control(std::string_view s) {
  while (!s.empty()) {
    auto d = decode(s);
    if (!d) {
      // Broken bytes count as neither class, and skipping them as a unit lets the scan reach a
      // real control character behind them.
      s.remove_prefix(invalid_length(s));
      continue;
    }
    if (is_white_space(d->c) || is_control(d->c)) {
      return true;
    }
    s.remove_prefix(d->length);
  }
  return false;
}

bool has_control(std::string_view s) {
  while (!s.empty()) {
    auto d = decode(s);
    if (!d) {
      s.remove_prefix(invalid_length(s));
      continue;
    }
    if (is_control(d->c)) {
      return true;
    }
    s.remove_prefix(d->length);
  }
  return false;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    auto d = decode(s);
    if (!d) {
      return false;
    }
    s.remove_prefix(d->length);
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  // Only a first guess: a single invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    if (auto d = decode(s)) {
      out.append(s.substr(0, d->length));
      s.remove_prefix(d->length);
    } else {
      append_utf8(out, 0xFFFD);
      s.remove_prefix(invalid_length(s));
    }
  }
  return out;
}

std::string_view short_escape(char c) {
  switch (c) {
  case '"':
    return "\\\"";
  case '\\':
    return "\\\\";
  case '\n':
    return "\\n";
  case '\r':
    return "\\r";
  case '\t':
    return "\\t";
  default:
    // The empty view tells quoted() that the byte has no short form.
    return {};
  }
}

std::string quoted(std::string_view s, std::string (*control)(unsigned code)) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Has to come before the range test below, since LF, CR and tab are also under 0x20 and would
    // otherwise go to `control`.
    if (const std::string_view escape = short_escape(s[i]); !escape.empty()) {
      out += escape;
    } else if (b < 0x20 || b == 0x7F) {
      out += control(b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // For C1 the second byte equals the code point (C2 85 is U+0085), so it can be passed as the
      // code. The increment keeps it from being written again.
      out += control(static_cast<unsigned char>(s[++i]));
    } else {
      out += s[i];
    }
  }
  return out + "\"";
}

std::string escape_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto hex = [&out](std::string_view bytes) {
    for (const char c : bytes) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  };
  while (!name.empty()) {
    const auto d = decode(name);
    if (!d) {
      const std::size_t length = invalid_length(name);
      hex(name.substr(0, length));
      name.remove_prefix(length);
      continue;
    }
    const std::string_view bytes = name.substr(0, d->length);
    // The double quote is left out although short_escape() knows it, because the result is not put
    // in quotes.
    if (d->c == '\\' || d->c == '\n' || d->c == '\r' || d->c == '\t') {
      out += short_escape(static_cast<char>(d->c));
    } else if (is_control(d->c)) {
      hex(bytes);
    } else {
      out += bytes;
    }
    name.remove_prefix(d->length);
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    result.push_back(line);
    // Needed for a last line without LF: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return result;
}

std::string byte_size(std::uint64_t bytes) {
  if (bytes < 1024) {
    return fmt::format("{} B", bytes);
  }
  constexpr std::array<const char*, 6> units{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  auto value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // A value that one decimal would round up to 1024.0 is shown in the next unit: 1,048,575 bytes
  // is "1.0 MiB", not "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator,
                   std::string_view last) {
  std::string text;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) {
      // With ", " and " or ", three items give "a, b or c"; two items use only `last`, and a
      // single item gets no separator.
      text += !last.empty() && k + 1 == items.size() ? last : separator;
    }
    text += items[k];
  }
  return text;
}

} // namespace skarvel::text
