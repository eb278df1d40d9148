/*
 * Turns a configured URL and the outcome of a run into one curl call. `ping` asks `ping_url` for
 * the address, stops there if it is blank, and otherwise passes it through `curl_config` to curl's
 * standard input.
 */
#include "engine/healthcheck.hpp"

#include "engine/text.hpp"

namespace skarvel::healthcheck {

std::optional<std::string> ping_url(std::string_view url, bool success) {
  std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  if (success) {
    return std::string(trimmed);
  }
  while (!trimmed.empty() && trimmed.back() == '/') {
    trimmed.remove_suffix(1);
  }
  return std::string(trimmed) + "/fail";
}

std::string curl_config(std::string_view url) {
  std::string out = "url = \"";
  for (const char c : url) {
    if (const std::string_view escape = text::short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c == '\v') {
      out += "\\v";
    } else {
      out += c;
    }
  }
  out += "\"\n";
  return out;
}

void ping(std::string_view url, bool success, const process::Runner& runner) {
  const auto target = ping_url(url, success);
  if (!target) {
    return;
  }
  process::Command command;
  // The 10 s limit holds for each attempt, not for the call: three silent attempts keep the caller
  // for 30 s plus curl's pauses between them.
  command.argv = {"curl", "-fsS", "-m", "10", "--retry", "2", "-K", "-"};
  command.in = process::In::data;
  command.input = curl_config(*target);
  command.out = process::Out::discard;
  command.err = process::Out::discard;
  command.bond = process::Bond::may_finish;
  // A ping that cannot be delivered is the monitoring service's business, not the run's.
  (void)runner(command);
}

} // namespace skarvel::healthcheck
