#include "engine/healthcheck.hpp"

#include <fmt/format.h>

#include "engine/text.hpp"

namespace skarvel::healthcheck {
namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return url;
}

// `value` as a quoted string of curl's config syntax.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // A NUL would end the config line early; neither a URL nor a tool's line needs one.
    if (c == '\0') {
      continue;
    }
    if (const std::string_view escape = text::short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c == '\v') {
      out += "\\v";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// `text` cut to at most `size` bytes, never inside a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t size) {
  if (text.size() <= size) {
    return text;
  }
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0U) == 0x80U) {
    --size;
  }
  return text.substr(0, size);
}

// What curl said of a transfer that got no answer, without its "curl: (7) " lead.
std::string curl_reason(const process::Exit& exit) {
  std::string_view reason;
  for (const std::string_view line : text::lines(exit.err)) {
    if (!text::trim(line).empty()) {
      reason = text::trim(line);
    }
  }
  if (reason.starts_with("curl: (")) {
    if (const auto close = reason.find(") "); close != std::string_view::npos) {
      reason.remove_prefix(close + 2);
    }
  }
  if (reason.empty()) {
    return exit.code == -1 ? process::failure("curl", exit).message()
                           : fmt::format("curl exit {}", exit.code);
  }
  return std::string(reason);
}

std::optional<std::string> send(const std::string& url, std::string_view shown,
                                std::string_view body, const process::Runner& runner) {
  process::Command command;
  command.argv = {"curl", "-fsS", "-m", "10", "--retry", "2", "-K", "-"};
  command.in = process::In::data;
  // The answer's own body is thrown away; curl's standard output is then only the status.
  command.input = curl_config(url) + "output = \"/dev/null\"\nwrite-out = \"%{http_code}\"\n";
  if (!body.empty()) {
    // data-raw, not data-binary: a body that starts with '@' is not read as a file name.
    command.input += "header = \"Content-Type: text/plain; charset=utf-8\"\n";
    command.input += fmt::format("data-raw = {}\n", quoted(body));
  }
  command.bond = process::Bond::may_finish;
  const auto exit = runner(command);
  if (!exit) {
    return fmt::format("health check {} not sent: {}", shown, exit.error().message());
  }
  const std::string_view status = text::trim(exit->out);
  if (status.size() == 3 && status[0] == '2') {
    return std::nullopt;
  }
  if (status.empty() || status == "000") {
    return fmt::format("health check {} did not answer: {}", shown, curl_reason(*exit));
  }
  return fmt::format("health check {} answered {}", shown, status);
}

} // namespace

std::optional<std::string> ping_url(std::string_view url, bool success) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  if (success) {
    return std::string(trimmed);
  }
  return std::string(without_trailing_slashes(trimmed)) + "/fail";
}

std::optional<std::string> start_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(without_trailing_slashes(trimmed)) + "/start";
}

std::string shown_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  const auto scheme_end = trimmed.find("://");
  if (scheme_end == std::string_view::npos) {
    return "…";
  }
  const std::string_view rest = trimmed.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const bool more = authority.size() < rest.size();
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return fmt::format("{}://{}{}", trimmed.substr(0, scheme_end), authority, more ? "/…" : "");
}

std::string failure_body(std::string_view detail, const std::vector<std::string>& output) {
  std::string body(cut(detail, max_body - 1));
  body += '\n';
  // The newest lines that still fit, kept in their order.
  std::size_t size = body.size() + 1;
  auto first = output.end();
  while (first != output.begin() && size + (first - 1)->size() + 1 <= max_body) {
    --first;
    size += first->size() + 1;
  }
  if (first != output.end()) {
    body += '\n';
    for (auto line = first; line != output.end(); ++line) {
      body += *line;
      body += '\n';
    }
  }
  return body;
}

std::string curl_config(std::string_view url) { return fmt::format("url = {}\n", quoted(url)); }

std::optional<std::string> ping(std::string_view url, bool success, const process::Runner& runner,
                                std::string_view body) {
  const auto target = ping_url(url, success);
  if (!target) {
    return std::nullopt;
  }
  return send(*target, shown_url(url), body, runner);
}

std::optional<std::string> start(std::string_view url, const process::Runner& runner) {
  const auto target = start_url(url);
  if (!target) {
    return std::nullopt;
  }
  return send(*target, shown_url(url), {}, runner);
}

} // namespace skarvel::healthcheck
