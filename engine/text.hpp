#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel::text {

// Unicode White_Space: space, tab, LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// U+0000–U+001F and U+007F–U+009F.
bool is_control(char32_t c);

// The text without leading and trailing Unicode white space. Invalid UTF-8 bytes are kept and
// count as non-white-space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when any decoded character of `s` is white space or a control character.
bool has_white_space_or_control(std::string_view s);
bool has_control(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// `text` split at each LF, a CR ending a line removed; a last line without LF counts, an empty text
// has no lines. The views point into `text`.
std::vector<std::string_view> lines(std::string_view text);

// `s` without its trailing slashes (all of them: "/" gives "").
std::string_view strip_trailing_slashes(std::string_view s);

// The backslash escape of '"', '\\', LF, CR and tab (\", \\, \n, \r, \t), which the quoted
// strings of TOML and of curl configs share; empty for every other byte.
std::string_view short_escape(char c);

// `s` in double quotes with `short_escape` applied, and every other control character (C0, DEL
// and C1) written by `control` from its code, so the text stays printable. Other text, non-ASCII
// included, is kept as it is.
std::string quoted(std::string_view s, std::string (*control)(unsigned code));

// A file name as the text output of the commands shows it, one line however hostile the name:
// a backslash as "\\", LF, CR and tab as "\n", "\r", "\t", every other control character
// (C0, DEL, and the C1 range whose UTF-8 form is two bytes) and every byte of an invalid UTF-8
// sequence as "\xHH" per byte ("\x1b" for ESC, "\xc2\x9b" for U+009B, "\xff"). Other text,
// non-ASCII included, is kept as it is. Machine-readable output carries the raw name instead.
std::string escape_name(std::string_view name);

// A byte count for people, in binary units: "0 B", "1023 B", then KiB, MiB, GiB, TiB, PiB, EiB
// with one decimal ("1.5 KiB", "312.0 MiB"). Every size in the text output is written so.
std::string byte_size(std::uint64_t bytes);

// `items` joined as a list is written in a sentence: `last` between the last two, `separator`
// between the others ("a, b or c"); `separator` between all of them when `last` is empty.
std::string joined(const std::vector<std::string>& items, std::string_view separator,
                   std::string_view last = {});

// ASCII lower case (other bytes unchanged).
std::string to_lower_ascii(std::string_view s);

} // namespace skarvel::text
