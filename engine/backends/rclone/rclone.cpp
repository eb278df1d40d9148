#include "engine/backends/rclone/rclone.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <limits>
#include <ranges>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/backends/rsync/rsync.hpp"
#include "engine/backends/s3/s3.hpp"
#include "engine/owner.hpp"
#include "engine/paths.hpp"
#include "engine/snapshot.hpp"
#include "engine/text.hpp"

namespace skarvel::rclone {
namespace {

constexpr std::string_view crypt_prefix = "RCLONE_CONFIG_KCRYPT_";
constexpr std::string_view marker_suffix = ".incomplete";

// rclone's "Precision" for a remote that keeps no modification times: 100 years in ns.
constexpr std::int64_t mod_time_not_supported = 3153600000000000000;

std::string_view strip_slashes(std::string_view s) {
  s = text::strip_trailing_slashes(s);
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  return s;
}

bool is_set(std::string_view reference) { return !text::trim(reference).empty(); }

// The remote the crypt remote wraps: the destination without the target's name.
std::string crypt_remote(const Target& target) {
  if (target.backend == Backend::ftp) {
    return ":ftp:" + std::string(strip_slashes(target.dest));
  }
  if (target.backend == Backend::s3) {
    return s3::remote(target);
  }
  const std::string_view dest = text::strip_trailing_slashes(target.dest);
  const std::string_view host = text::trim(target.host);
  if (!host.empty()) {
    return std::string(host) + ":" + std::string(dest);
  }
  return std::string(dest);
}

std::string local_text(const std::filesystem::path& path) {
  return paths::local_operand(text::lossy_utf8(path.native()));
}

// The last whitespace-separated word of `prefix` as an unsigned decimal ("+" allowed).
std::optional<std::uint64_t> trailing_number(std::string_view prefix) {
  prefix = text::trim_end(prefix);
  std::size_t start = prefix.size();
  while (start > 0 &&
         (prefix[start - 1] == '+' || (prefix[start - 1] >= '0' && prefix[start - 1] <= '9'))) {
    --start;
  }
  const std::string_view before = prefix.substr(0, start);
  // The word must be the whole token: what precedes it is white space or nothing.
  if (!before.empty() && text::trim_end(before).size() == before.size()) {
    return std::nullopt;
  }
  std::string_view word = prefix.substr(start);
  if (!word.empty() && word.front() == '+') {
    word.remove_prefix(1);
  }
  if (word.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : word) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

} // namespace

std::string base(const Target& target) {
  if (target.backend == Backend::ftp) {
    return ":ftp:" + std::string(strip_slashes(target.dest)) + "/" + target.name;
  }
  if (target.backend == Backend::s3) {
    return s3::remote(target) + "/" + target.name;
  }
  const std::string_view dest = text::strip_trailing_slashes(target.dest);
  const std::string_view host = text::trim(target.host);
  if (!host.empty()) {
    return std::string(host) + ":" + std::string(dest) + "/" + target.name;
  }
  return std::string(dest) + "/" + target.name;
}

bool is_encrypted(const Target& target) { return is_set(target.crypt_password); }

std::string root(const Target& target) {
  if (is_encrypted(target)) {
    return "kcrypt:" + target.name;
  }
  return base(target);
}

std::string basename(std::string_view source) {
  return snapshot::source_folder(source).value_or("data");
}

namespace {

constexpr std::string_view picture_quote = "\u201B";

// The control character whose picture starts `s`: U+2400–U+241F and U+2421 are three bytes in
// UTF-8, E2 90 80–9F and E2 90 A1.
std::optional<char> picture(std::string_view s) {
  if (s.size() < 3 || s[0] != '\xE2' || s[1] != '\x90') {
    return std::nullopt;
  }
  const auto low = static_cast<unsigned char>(s[2]);
  if (low >= 0x80 && low <= 0x9F) {
    return static_cast<char>(low - 0x80);
  }
  if (low == 0xA1) {
    return '\x7F';
  }
  return std::nullopt;
}

} // namespace

std::string spelled(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    const auto b = static_cast<unsigned char>(raw.front());
    if (b < 0x20 || b == 0x7F) {
      out += "\xE2\x90";
      out += static_cast<char>(b == 0x7F ? 0xA1 : 0x80 + b);
      raw.remove_prefix(1);
    } else if (picture(raw)) {
      out += picture_quote;
      out += raw.substr(0, 3);
      raw.remove_prefix(3);
    } else {
      out += raw.front();
      raw.remove_prefix(1);
    }
  }
  return out;
}

std::string raw_name(std::string_view listed) {
  std::string raw;
  raw.reserve(listed.size());
  while (!listed.empty()) {
    if (listed.starts_with(picture_quote) && picture(listed.substr(picture_quote.size()))) {
      raw += listed.substr(picture_quote.size(), 3);
      listed.remove_prefix(picture_quote.size() + 3);
    } else if (const auto c = picture(listed)) {
      raw += *c;
      listed.remove_prefix(3);
    } else {
      raw += listed.front();
      listed.remove_prefix(1);
    }
  }
  return raw;
}

std::vector<std::string> obscure_args() { return {"obscure", "-"}; }

Env env(const Target& target, const Obscured& secrets) {
  Env pairs;
  if (target.backend == Backend::ftp) {
    pairs.emplace_back("RCLONE_FTP_HOST", std::string(text::trim(target.host)));
    pairs.emplace_back("RCLONE_FTP_USER", std::string(text::trim(target.user)));
    pairs.emplace_back("RCLONE_FTP_PORT", target.port == 0 ? "21" : std::to_string(target.port));
    pairs.emplace_back("RCLONE_FTP_DISABLE_MLSD", "true");
    pairs.emplace_back("RCLONE_FTP_PASS", secrets.ftp_password);
  }
  if (target.backend == Backend::s3) {
    std::ranges::move(s3::env(target, secrets.s3_secret_key), std::back_inserter(pairs));
  }
  if (is_encrypted(target)) {
    const std::string prefix(crypt_prefix);
    pairs.emplace_back(prefix + "TYPE", "crypt");
    pairs.emplace_back(prefix + "REMOTE", crypt_remote(target));
    pairs.emplace_back(prefix + "PASSWORD", secrets.crypt_password);
    if (secrets.crypt_salt) {
      pairs.emplace_back(prefix + "PASSWORD2", *secrets.crypt_salt);
    }
  }
  return pairs;
}

std::string snapshot_path(const Target& target, std::string_view name) {
  return root(target) + "/" + std::string(name);
}

std::string incomplete_marker(const Target& target, std::string_view name) {
  return snapshot_path(target, name) + std::string(marker_suffix);
}

std::vector<std::string> marker_create_args(const Target& target, std::string_view name) {
  return {"touch", incomplete_marker(target, name)};
}

std::vector<std::string> marker_delete_args(const Target& target, std::string_view name) {
  return {"deletefile", incomplete_marker(target, name)};
}

std::optional<Features> parse_features(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  Features result;
  if (const auto features = doc.find("Features"); features != doc.end() && features->is_object()) {
    const auto flag = [&](const char* name) {
      const auto it = features->find(name);
      return it != features->end() && it->is_boolean() && it->get<bool>();
    };
    result.copy = flag("Copy");
    result.purge = flag("Purge");
  }
  if (const auto hashes = doc.find("Hashes"); hashes != doc.end() && hashes->is_array()) {
    for (const auto& hash : *hashes) {
      if (hash.is_string()) {
        result.hashes.push_back(hash.get<std::string>());
      }
    }
  }
  if (const auto precision = doc.find("Precision"); precision != doc.end()) {
    if (precision->is_number_unsigned()) {
      result.keeps_mod_times =
          precision->get<std::uint64_t>() < static_cast<std::uint64_t>(mod_time_not_supported);
    } else if (precision->is_number_integer()) {
      result.keeps_mod_times = precision->get<std::int64_t>() < mod_time_not_supported;
    }
  }
  return result;
}

std::string features_remote(const Target& target) {
  if (is_encrypted(target)) {
    return "kcrypt:";
  }
  if (target.backend == Backend::ftp) {
    return ":ftp:";
  }
  if (target.backend == Backend::s3) {
    return ":s3:";
  }
  const std::string_view host = text::trim(target.host);
  if (!host.empty()) {
    return std::string(host) + ":";
  }
  return std::string(text::strip_trailing_slashes(target.dest)) + "/" + target.name;
}

std::string storage_remote(const Target& target) {
  return is_encrypted(target) ? crypt_remote(target) : features_remote(target);
}

bool copy_dest_safe(const std::optional<Features>& features) {
  return features && features->copy && features->keeps_mod_times;
}

namespace {

// One element of an rsync wildcard pattern.
struct Token {
  enum class Kind { literal, one, star, any_depth, set };
  Kind kind = Kind::literal;
  unsigned char c = 0;                                         // literal
  bool negated = false;                                        // set: "[!...]" or "[^...]"
  std::vector<std::pair<unsigned char, unsigned char>> ranges; // set: members, lowest to highest
  std::vector<std::string> named;                              // set: "alpha", "digit", ...
};
using Tokens = std::vector<Token>;

Token literal(unsigned char c) { return {Token::Kind::literal, c}; }

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The POSIX classes rsync knows, for bytes in the C locale; false for an unknown name.
bool in_named(std::string_view name, unsigned char c) {
  const bool upper = in_range(c, 'A', 'Z');
  const bool lower = in_range(c, 'a', 'z');
  const bool digit = in_range(c, '0', '9');
  const bool graph = in_range(c, 0x21, 0x7e);
  if (name == "alnum") {
    return upper || lower || digit;
  }
  if (name == "alpha") {
    return upper || lower;
  }
  if (name == "blank") {
    return c == ' ' || c == '\t';
  }
  if (name == "cntrl") {
    return c < 0x20 || c == 0x7f;
  }
  if (name == "digit") {
    return digit;
  }
  if (name == "graph") {
    return graph;
  }
  if (name == "lower") {
    return lower;
  }
  if (name == "print") {
    return graph || c == ' ';
  }
  if (name == "punct") {
    return graph && !upper && !lower && !digit;
  }
  if (name == "space") {
    return c == ' ' || in_range(c, '\t', '\r');
  }
  if (name == "upper") {
    return upper;
  }
  if (name == "xdigit") {
    return digit || in_range(c, 'a', 'f') || in_range(c, 'A', 'F');
  }
  return false;
}

bool known_class(std::string_view name) {
  for (const std::string_view known : {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                       "lower", "print", "punct", "space", "upper", "xdigit"}) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

// rsync's sets never match '/', negated ones included.
bool set_has(const Token& set, unsigned char c) {
  bool member = false;
  for (const auto& [lo, hi] : set.ranges) {
    member = member || in_range(c, lo, hi);
  }
  for (const auto& name : set.named) {
    member = member || in_named(name, c);
  }
  return c != '/' && member != set.negated;
}

// Reads the set that opens at `text[at]` as rsync does and leaves `at` on its closing ']': a
// ']' first is a member, '\' escapes, "a-z" is a range, "[:alpha:]" a class. Nothing when the
// set is not closed or names an unknown class, since rsync then matches no name at all.
std::optional<Token> read_set(std::string_view text, std::size_t& at) {
  const auto peek = [&](std::size_t i) -> int {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : -1;
  };
  Token set{Token::Kind::set};
  std::size_t i = at + 1;
  int ch = peek(i);
  if (ch == '!' || ch == '^') {
    set.negated = true;
    ch = peek(++i);
  }
  const auto add = [&](int c) {
    set.ranges.emplace_back(static_cast<unsigned char>(c), static_cast<unsigned char>(c));
  };
  int previous = -1;
  while (true) {
    if (ch < 0) {
      return std::nullopt;
    }
    if (ch == '\\') {
      ch = peek(++i);
      if (ch < 0) {
        return std::nullopt;
      }
      add(ch);
    } else if (ch == '-' && previous >= 0 && peek(i + 1) >= 0 && peek(i + 1) != ']') {
      ch = peek(++i);
      if (ch == '\\') {
        ch = peek(++i);
        if (ch < 0) {
          return std::nullopt;
        }
      }
      // The range takes the place of its first character, read as a member before.
      if (previous <= ch) {
        set.ranges.back().second = static_cast<unsigned char>(ch);
      }
      ch = -1;
    } else if (ch == '[' && peek(i + 1) == ':') {
      const std::size_t close = text.find(']', i + 2);
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      if (close > i + 2 && text[close - 1] == ':') {
        const std::string_view name = text.substr(i + 2, close - i - 3);
        if (!known_class(name)) {
          return std::nullopt;
        }
        set.named.emplace_back(name);
        i = close;
        ch = -1;
      } else {
        add('[');
      }
    } else {
      add(ch);
    }
    previous = ch;
    ch = peek(++i);
    if (ch == ']') {
      break;
    }
  }
  at = i;
  return set;
}

// The tokens of a pattern without its anchoring and trailing '/'. A pattern without any of
// `*?[` is all literal, backslashes too, as in rsync. Nothing when it can match no name.
std::optional<Tokens> tokenize(std::string_view text) {
  Tokens tokens;
  const bool wild = text.find_first_of("*?[") != std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!wild) {
      tokens.push_back(literal(c));
      continue;
    }
    switch (c) {
    case '\\':
      if (i + 1 == text.size()) {
        return std::nullopt;
      }
      tokens.push_back(literal(static_cast<unsigned char>(text[++i])));
      break;
    case '*': {
      std::size_t run = 1;
      while (i + 1 < text.size() && text[i + 1] == '*') {
        ++run;
        ++i;
      }
      tokens.push_back({run == 1 ? Token::Kind::star : Token::Kind::any_depth});
      break;
    }
    case '?':
      tokens.push_back({Token::Kind::one});
      break;
    case '[': {
      auto set = read_set(text, i);
      if (!set) {
        return std::nullopt;
      }
      bool any_member = false;
      for (int b = 1; b < 256 && !any_member; ++b) {
        any_member = set_has(*set, static_cast<unsigned char>(b));
      }
      if (!any_member) {
        return std::nullopt;
      }
      tokens.push_back(std::move(*set));
      break;
    }
    default:
      tokens.push_back(literal(c));
    }
  }
  // rsync's names never end in '/'.
  if (tokens.empty() || (tokens.back().kind == Token::Kind::literal && tokens.back().c == '/')) {
    return std::nullopt;
  }
  return tokens;
}

bool is_star(const Token& token) {
  return token.kind == Token::Kind::star || token.kind == Token::Kind::any_depth;
}

// Marks the positions a star can skip to without taking a byte.
void skip_stars(const Tokens& tokens, std::vector<bool>& at) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (at[i] && is_star(tokens[i])) {
      at[i + 1] = true;
    }
  }
}

// The positions in `tokens` that matching the bytes of `text` from the start can end at.
std::vector<bool> positions_after(const Tokens& tokens, std::string_view text) {
  std::vector<bool> at(tokens.size() + 1, false);
  at[0] = true;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    skip_stars(tokens, at);
    std::vector<bool> next(tokens.size() + 1, false);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!at[i]) {
        continue;
      }
      const Token& token = tokens[i];
      switch (token.kind) {
      case Token::Kind::literal:
        next[i + 1] = next[i + 1] || token.c == c;
        break;
      case Token::Kind::one:
        next[i + 1] = next[i + 1] || c != '/';
        break;
      case Token::Kind::set:
        next[i + 1] = next[i + 1] || set_has(token, c);
        break;
      case Token::Kind::star:
        next[i] = next[i] || c != '/';
        break;
      case Token::Kind::any_depth:
        next[i] = true;
        break;
      }
    }
    at = std::move(next);
  }
  return at;
}

// A byte of a set in rclone's glob, which hands sets to Go's regexp as they are written: ASCII
// punctuation as "\xHH" so that neither rclone's bracket counting nor the regexp reads it.
void append_set_byte(std::string& glob, unsigned char c) {
  const bool alnum = in_named("alnum", c);
  if (alnum || c >= 0x80) {
    glob += static_cast<char>(c);
  } else {
    glob += fmt::format("\\x{:02x}", c);
  }
}

void append_set_range(std::string& glob, unsigned char lo, unsigned char hi) {
  append_set_byte(glob, lo);
  if (hi != lo) {
    glob += '-';
    append_set_byte(glob, hi);
  }
}

// The set as a Go character class that, like rsync's, never matches '/'.
void append_set(std::string& glob, const Token& set) {
  glob += set.negated ? "[^" : "[";
  for (const auto& [lo, hi] : set.ranges) {
    if (set.negated || !in_range('/', lo, hi)) {
      append_set_range(glob, lo, hi);
      continue;
    }
    if (lo < '/') {
      append_set_range(glob, lo, '/' - 1);
    }
    if (hi > '/') {
      append_set_range(glob, '/' + 1, hi);
    }
  }
  for (const auto& name : set.named) {
    // The classes that hold '/' spelled out without it.
    if (!set.negated && (name == "graph" || name == "print" || name == "punct")) {
      for (int c = 0; c < 0x80; ++c) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '/' && in_named(name, byte)) {
          append_set_byte(glob, byte);
        }
      }
      continue;
    }
    glob += "[:" + name + ":]";
  }
  if (set.negated) {
    glob += "\\x2f";
  }
  glob += ']';
}

// The tokens in rclone's glob syntax, with "/" in front when anchored at the root.
std::string glob_of(const Tokens& tokens, bool anchored) {
  std::string glob = anchored ? "/" : "";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    switch (token.kind) {
    case Token::Kind::literal:
      // rclone reads any "**" in the text as a folder rule, so an escaped '*' before a star
      // must not read as one.
      if (token.c == '*' && i + 1 < tokens.size() && is_star(tokens[i + 1])) {
        glob += "[\\x2a]";
      } else {
        if (std::string_view("\\*?[]{}").find(static_cast<char>(token.c)) !=
            std::string_view::npos) {
          glob += '\\';
        }
        glob += static_cast<char>(token.c);
      }
      break;
    case Token::Kind::one:
      glob += '?';
      break;
    case Token::Kind::star:
      glob += '*';
      break;
    case Token::Kind::any_depth:
      glob += "**";
      break;
    case Token::Kind::set:
      append_set(glob, token);
      break;
    }
  }
  return glob;
}

bool has_any_depth(const Tokens& tokens) {
  return std::ranges::any_of(
      tokens, [](const Token& token) { return token.kind == Token::Kind::any_depth; });
}

// Globs that match the files `tokens` matches. rclone also tries a glob holding "**" on every
// folder, with a '/' appended to its path, so a trailing star matching nothing would take out
// a folder rsync keeps ("x/**" keeps "x"): a star at the end is made to take one byte, and the
// glob without it is tried on its own.
std::vector<Tokens> file_globs(Tokens tokens) {
  if (!has_any_depth(tokens)) {
    return {std::move(tokens)};
  }
  std::vector<Tokens> globs;
  while (!tokens.empty()) {
    const Token& last = tokens.back();
    if (last.kind == Token::Kind::literal && last.c == '/') {
      break;
    }
    if (!is_star(last)) {
      globs.push_back(tokens);
      break;
    }
    Tokens nonempty = tokens;
    nonempty.push_back({Token::Kind::one});
    globs.push_back(std::move(nonempty));
    tokens.pop_back();
  }
  return globs;
}

// One exclude pattern without "- " and without rsync's "/***" ending.
std::vector<std::string> plain_filters(std::string_view pattern, std::string_view top) {
  const bool dir_only = pattern.size() > 1 && pattern.back() == '/';
  if (dir_only) {
    pattern.remove_suffix(1);
  }
  const bool anchored = !pattern.empty() && pattern.front() == '/';
  if (anchored) {
    pattern.remove_prefix(1);
  }
  const auto tokens = tokenize(pattern);
  if (!tokens) {
    return {};
  }

  // rclone matches below the source folder. Where rsync's path starts with the folder's own
  // name, the pattern may take that name (and the '/' after it) too: what is left of the
  // pattern then matches from rclone's root.
  std::vector<std::pair<bool, Tokens>> rules;
  if (top.empty()) {
    rules.emplace_back(anchored, *tokens);
  } else {
    std::vector<bool> whole = positions_after(*tokens, top);
    skip_stars(*tokens, whole);
    if (whole.back()) {
      return {"--exclude=**"};
    }
    if (!anchored) {
      rules.emplace_back(false, *tokens);
    }
    const std::vector<bool> below = positions_after(*tokens, std::string(top) + "/");
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      if (below[i]) {
        // A rest that starts with "**" matches at any depth: the unanchored rule.
        const bool rest_anchored = (*tokens)[i].kind != Token::Kind::any_depth;
        rules.emplace_back(rest_anchored,
                           Tokens(tokens->begin() + static_cast<std::ptrdiff_t>(i), tokens->end()));
      }
    }
  }

  std::vector<std::string> filters;
  const auto add = [&](const Tokens& glob, bool at_root) {
    std::string filter = "--exclude=" + glob_of(glob, at_root);
    // Go's regexp refuses text that is not UTF-8, and rclone would then refuse to start.
    if (text::is_valid_utf8(filter) && std::ranges::find(filters, filter) == filters.end()) {
      filters.push_back(std::move(filter));
    }
  };
  for (const auto& [at_root, rule] : rules) {
    if (!dir_only) {
      for (const auto& glob : file_globs(rule)) {
        add(glob, at_root);
      }
    }
    // A matched folder and everything under it.
    Tokens folder = rule;
    folder.push_back(literal('/'));
    folder.push_back({Token::Kind::any_depth});
    add(folder, at_root);
  }
  return filters;
}

// The name rsync gives a source folder at the root of its transfer: the last component, or
// nothing when the path ends in '/', "/." or ".." and rsync copies what is inside.
std::string_view transfer_top(std::string_view path) {
  if (path.empty() || path == "." || path.ends_with('/') || path.ends_with("/.")) {
    return {};
  }
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == ".." ? std::string_view{} : last;
}

// The filters of every exclude pattern of the target, for the source folder at `local`.
void append_excludes(const Target& target, std::string_view local, std::vector<std::string>& args) {
  const std::string_view top = transfer_top(local);
  for (const auto& pattern : target.exclude) {
    for (auto& filter : exclude_filters(pattern, top)) {
      args.push_back(std::move(filter));
    }
  }
}

} // namespace

std::vector<std::string> exclude_filters(std::string_view pattern, std::string_view top) {
  // rsync reads these prefixes of an --exclude value as a rule's kind.
  if (pattern.starts_with("+ ")) {
    return {};
  }
  if (pattern.starts_with("- ")) {
    pattern.remove_prefix(2);
  }
  // "dir/***" is rsync's "dir/" and "dir/**" in one.
  constexpr std::string_view wild3 = "/***";
  if (pattern.size() > wild3.size() && pattern.ends_with(wild3)) {
    const std::string_view folder = pattern.substr(0, pattern.size() - 3);
    auto filters = plain_filters(std::string(folder) + "**", top);
    for (auto& filter : plain_filters(folder, top)) {
      if (std::ranges::find(filters, filter) == filters.end()) {
        filters.push_back(std::move(filter));
      }
    }
    return filters;
  }
  return plain_filters(pattern, top);
}

std::vector<Invocation> backup_cmds(const Target& target, std::string_view name,
                                    const std::optional<std::string>& previous, DryRun dry_run) {
  const std::string snapshot = snapshot_path(target, name);
  const std::string_view bwlimit = text::trim(target.bwlimit);
  std::vector<Invocation> calls;
  calls.reserve(target.sources.size());
  for (const auto& source : target.sources) {
    const std::string folder = basename(source);
    const std::filesystem::path expanded = paths::expand_tilde(std::filesystem::path(source));
    std::error_code ec;
    const bool is_file = std::filesystem::is_regular_file(expanded, ec);

    Invocation call{"rclone", {}};
    call.args.emplace_back(is_file ? "copyto" : "copy");
    if (dry_run == DryRun::yes) {
      call.args.emplace_back("--dry-run");
    }
    call.args.emplace_back("-v");
    // Without it rclone skips every link with a notice, and `check` still reports a match.
    call.args.emplace_back("--links");
    // rclone refuses `copyto` together with filters ("can't limit to single files when using
    // filters"), and an explicitly listed file is meant to be copied anyway.
    if (!is_file) {
      call.args.emplace_back("--create-empty-src-dirs");
      append_excludes(target, expanded.native(), call.args);
    }
    if (!bwlimit.empty()) {
      call.args.push_back("--bwlimit=" + std::string(bwlimit));
    }
    if (previous) {
      // A folder is compared with its own folder in the previous snapshot; a single file's
      // copy looks for its name in the previous snapshot's top folder.
      call.args.emplace_back("--copy-dest");
      call.args.push_back(is_file ? snapshot_path(target, *previous)
                                  : snapshot_path(target, *previous) + "/" + folder);
    }
    call.args.emplace_back("--");
    call.args.push_back(local_text(expanded));
    call.args.push_back(fmt::format("{}/{}", snapshot, folder));
    calls.push_back(std::move(call));
  }
  return calls;
}

Result<std::vector<Invocation>> run_cmds(const Target& target, const std::string& name,
                                         const Listing& content, bool copy_dest, DryRun dry_run) {
  // Writing into a snapshot that is already there would mix two runs into one folder and make
  // it its own --copy-dest; refuse before the marker so nothing on the target changes.
  const bool taken =
      std::ranges::find(content.snapshots, name) != content.snapshots.end() ||
      std::ranges::any_of(content.stale, [&](const Stale& stale) { return stale.name == name; });
  if (taken) {
    return Error::make("snapshot {} already exists on the target — the clock went back or two "
                       "runs started within one second; nothing was written",
                       name);
  }

  std::optional<std::string> previous;
  for (const auto& folder : content.snapshots) {
    if (snapshot::is_timestamp(folder) && (!previous || folder > *previous)) {
      previous = folder;
    }
  }
  if (previous && !copy_dest) {
    previous.reset();
  }

  std::vector<Invocation> calls;
  if (dry_run == DryRun::no) {
    calls.push_back({"rclone", marker_create_args(target, name)});
  }
  for (auto& call : backup_cmds(target, name, previous, dry_run)) {
    calls.push_back(std::move(call));
  }
  if (dry_run == DryRun::no) {
    calls.push_back({"rclone", marker_delete_args(target, name)});
  }
  return calls;
}

std::vector<std::string> list_args(const Target& target) { return {"lsf", root(target)}; }

Listing parse_listing(std::string_view text) {
  std::vector<std::string> folders;
  std::vector<std::string> markers;
  bool owned = false;
  for (const auto raw : text::lines(text)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) {
      continue;
    }
    if (line.back() == '/') {
      folders.emplace_back(line.substr(0, line.size() - 1));
    } else if (line.ends_with(marker_suffix)) {
      const std::string_view marked = line.substr(0, line.size() - marker_suffix.size());
      if (snapshot::is_timestamp(marked)) {
        markers.emplace_back(marked);
      }
    } else if (line == owner::file_name) {
      owned = true;
    }
  }
  // One pass over the folders against a hash set of the (few) marked names: a root with many
  // snapshots and many leftover markers would otherwise cost folders times markers comparisons.
  Listing result;
  result.owned = owned;
  const std::unordered_set<std::string_view> marked(markers.begin(), markers.end());
  std::unordered_set<std::string_view> marked_with_folder;
  result.snapshots.reserve(folders.size());
  for (auto& folder : folders) {
    if (const auto it = marked.find(folder); it != marked.end()) {
      marked_with_folder.insert(*it);
    } else {
      result.snapshots.push_back(std::move(folder));
    }
  }
  result.stale.reserve(markers.size());
  for (const auto& name : markers) {
    result.stale.push_back({name, marked_with_folder.contains(name)});
  }
  return result;
}

namespace {

// "2026/12/21 04:13:55 " at the start of a line.
bool has_stamp(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

bool unreachable(std::string_view stderr_text) {
  // Go's words for a dial that never reached a server.
  constexpr std::string_view reasons[] = {": connect: connection refused",
                                          ": connect: no route to host",
                                          ": connect: network is unreachable",
                                          ": connect: host is down",
                                          ": i/o timeout",
                                          ": no such host",
                                          ": server misbehaving",
                                          ": Temporary failure in name resolution"};
  const std::string decoded = text::lossy_utf8(stderr_text);
  for (const std::string_view raw : text::lines(decoded)) {
    const std::string_view line = text::trim(raw);
    const auto dial = line.find("dial tcp");
    if (dial == std::string_view::npos) {
      continue;
    }
    const std::string_view after = line.substr(dial);
    if (std::ranges::any_of(reasons,
                            [&](std::string_view reason) { return after.ends_with(reason); })) {
      return true;
    }
  }
  return false;
}

namespace {

// `line` without its "YYYY/MM/DD HH:MM:SS " stamp.
std::string_view unstamped(std::string_view line) {
  line = text::trim(line);
  if (has_stamp(line)) {
    line.remove_prefix(20);
  }
  return line;
}

// The number of errors that a copy's closing line ("Failed to copy with 3 errors: last error
// was: …", "Failed to copyto: …") counts; nothing for another line.
std::optional<std::uint64_t> closing_errors(std::string_view line) {
  line = unstamped(line);
  for (const std::string_view lead : {"Failed to copy", "Failed to copyto"}) {
    if (!line.starts_with(lead)) {
      continue;
    }
    const std::string_view rest = line.substr(lead.size());
    if (rest.starts_with(": ")) {
      return 1;
    }
    constexpr std::string_view with = " with ";
    const auto errors = rest.find(" errors: last error was: ");
    if (rest.starts_with(with) && errors != std::string_view::npos) {
      return trailing_number(rest.substr(0, errors));
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::vector<std::string>> only_unreadable(const std::vector<std::string>& denied,
                                                        const std::vector<std::string>& tail,
                                                        std::string_view source) {
  if (tail.empty()) {
    return std::nullopt;
  }
  const auto errors = closing_errors(tail.back());
  if (!errors) {
    return std::nullopt;
  }
  constexpr std::string_view error_level = "ERROR : ";
  constexpr std::string_view file_lead = ": Failed to copy: failed to open source object: open ";
  constexpr std::string_view folder_lead = ": failed to open directory \"";
  constexpr std::string_view folder_open = "\": open ";
  const auto inside = [&](std::string_view path) {
    return path == source || (path.starts_with(source) && path.size() > source.size() &&
                              (source.ends_with('/') || path[source.size()] == '/'));
  };
  std::vector<std::string> paths;
  for (const std::string& collected : denied) {
    std::string_view line = unstamped(collected);
    // The closing line repeats the last error.
    if (!line.ends_with(denied_line) || closing_errors(line)) {
      continue;
    }
    if (!line.starts_with(error_level)) {
      return std::nullopt;
    }
    line.remove_prefix(error_level.size());
    line.remove_suffix(denied_line.size());
    if (line.starts_with("Attempt ")) {
      continue;
    }
    std::size_t start = std::string_view::npos;
    if (const auto file = line.find(file_lead); file != std::string_view::npos) {
      start = file + file_lead.size();
    } else if (const auto folder = line.find(folder_lead); folder != std::string_view::npos) {
      const auto open = line.find(folder_open, folder + folder_lead.size());
      start = open == std::string_view::npos ? open : open + folder_open.size();
    }
    if (start == std::string_view::npos || !inside(line.substr(start))) {
      return std::nullopt;
    }
    std::string path(line.substr(start));
    if (std::ranges::find(paths, path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  }
  if (paths.empty() || paths.size() != *errors) {
    return std::nullopt;
  }
  return paths;
}

std::string last_error(std::string_view stderr_text) {
  const std::string decoded = text::lossy_utf8(stderr_text);
  const auto lines = text::lines(decoded);
  // An S3 server's error is two lines, the reason ("SignatureDoesNotMatch:") and then its
  // "status code: 403, request id: …": the reason is not left behind.
  std::string_view status;
  for (const std::string_view raw : std::views::reverse(lines)) {
    std::string_view line = text::trim(raw);
    if (status.empty() && line.starts_with("status code: ")) {
      status = line;
      continue;
    }
    if (has_stamp(line)) {
      line.remove_prefix(20);
    }
    for (const std::string_view level : {"CRITICAL: ", "ERROR : ", "NOTICE: ", "INFO  : "}) {
      if (line.starts_with(level)) {
        line.remove_prefix(level.size());
        break;
      }
    }
    line = text::trim(line);
    if (line.empty() ||
        (line.starts_with("Config file ") && line.ends_with("not found - using defaults"))) {
      continue;
    }
    constexpr std::string_view lead = "Failed to create file system for \"";
    if (line.starts_with(lead)) {
      if (const auto end = line.find("\": ", lead.size()); end != std::string_view::npos) {
        line.remove_prefix(end + 3);
      }
    }
    return status.empty() ? std::string(line) : fmt::format("{} {}", line, status);
  }
  return std::string(status);
}

std::vector<std::string> prune_args(const Target& target, std::string_view name) {
  return {"purge", snapshot_path(target, name)};
}

bool may_copy_on_server(const Target& target) {
  return target.backend == Backend::s3 ||
         (target.backend != Backend::ftp && !text::trim(target.host).empty());
}

bool purges_each(const Target& target, const std::optional<Features>& features) {
  return may_copy_on_server(target) && features && features->purge;
}

std::vector<std::string> delete_args(const Target& target, const std::vector<std::string>& names) {
  if (names.empty()) {
    return {};
  }
  std::vector<std::string> args{"delete", root(target), "--rmdirs"};
  for (const auto& name : names) {
    args.push_back(fmt::format("--include=/{}/**", name));
  }
  return args;
}

std::vector<std::string> markers_create_args(const Target& target, const std::string& from) {
  return {"copy", paths::local_operand(from), root(target), "--no-traverse"};
}

std::vector<std::string> markers_delete_args(const Target& target,
                                             const std::vector<std::string>& names) {
  if (names.empty()) {
    return {};
  }
  std::vector<std::string> args{"delete", root(target)};
  for (const auto& name : names) {
    args.push_back(fmt::format("--include=/{}{}", name, marker_suffix));
  }
  return args;
}

std::vector<std::string> version_args() { return {"version"}; }

CheckMode check_mode(const Target& target, const std::optional<Features>& storage) {
  if (!storage || storage->hashes.empty()) {
    return CheckMode::download;
  }
  return is_encrypted(target) ? CheckMode::crypt : CheckMode::hash;
}

std::vector<std::string> check_args(const Target& target, const std::filesystem::path& local,
                                    std::string_view remote, CheckMode mode) {
  std::vector<std::string> args{mode == CheckMode::crypt ? "cryptcheck" : "check",
                                local_text(local), std::string(remote), "--one-way", "--links"};
  // The backup left these files out, so they are not missing from the snapshot.
  append_excludes(target, local.native(), args);
  if (mode == CheckMode::download) {
    args.emplace_back("--download");
  }
  return args;
}

namespace {

// The number that stands as the last word in front of `needle` on the first line of `stderr_text`
// that has both.
std::optional<std::uint64_t> count_before(std::string_view stderr_text, std::string_view needle) {
  const std::string decoded = text::lossy_utf8(stderr_text);
  for (const auto line : text::lines(decoded)) {
    const auto at = line.find(needle);
    if (at == std::string_view::npos) {
      continue;
    }
    if (auto count = trailing_number(line.substr(0, at))) {
      return count;
    }
  }
  return std::nullopt;
}

} // namespace

bool hashes_unchecked(std::string_view stderr_text) {
  const auto count = count_before(stderr_text, "hashes could not be checked");
  return count && *count > 0;
}

bool no_hash_checked(std::string_view stderr_text) {
  const auto unchecked = count_before(stderr_text, "hashes could not be checked");
  const auto matching = count_before(stderr_text, "matching files");
  return unchecked && *unchecked > 0 && matching && *unchecked >= *matching;
}

std::optional<std::uint64_t> parse_difference_count(std::string_view stderr_text) {
  return count_before(stderr_text, "differences found");
}

Result<std::uint64_t> read_check(const process::Exit& exit) {
  if (auto count = parse_difference_count(exit.err)) {
    return *count;
  }
  if (exit.code == 0) {
    return std::uint64_t{0};
  }
  return Error::make("rclone check failed: {}", text::trim(text::lossy_utf8(exit.err)));
}

std::string dest_remote(const Target& target) { return crypt_remote(target); }

} // namespace skarvel::rclone
