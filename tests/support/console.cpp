/*
 * Runs skarvel with a saved config and picks facts out of the text it prints. run_with_config
 * writes the file, runs the command and returns both streams cut up by lines_of, while snapshot_of
 * and is_summary recognize particular lines by their fixed beginnings and endings.
 */
#include "tests/support/console.hpp"

#include <regex>
#include <stdexcept>

#include "tests/support/support.hpp"

namespace skarvel::test {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
  // and "b", and an empty text gives no lines.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_summary(const std::string& line, const std::string& figures) {
  static const std::regex duration(R"(\d+s|\d+m \d+s|\d+h \d+m)");
  const std::string head = "  done in ";
  const std::string tail = " — " + figures;
  // Head and tail can share a space, as in "  done in — x" with the figures "x". The length check
  // rejects such a line, for which the length passed to substr below would wrap around.
  if (!line.starts_with(head) || !line.ends_with(tail) || line.size() < head.size() + tail.size()) {
    return false;
  }
  return std::regex_match(line.substr(head.size(), line.size() - head.size() - tail.size()),
                          duration);
}

std::string snapshot_of(const std::string& out) {
  for (const auto& line : lines_of(out)) {
    if (line.starts_with("snapshot ") &&
        (line.ends_with(" complete, latest updated") || line.ends_with(" complete") ||
         line.ends_with(" could not be read"))) {
      // The name follows the 9 characters of "snapshot " and is 19 characters long. The first
      // matching line wins.
      return line.substr(9, 19);
    }
  }
  return "";
}

Console run_with_config(const Config& config, const std::filesystem::path& dir,
                        const std::filesystem::path& home, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env) {
  const std::filesystem::path file = dir / "skarvel.toml";
  // A config that cannot be saved throws, so it is not mistaken for a failure of the command.
  if (auto saved = config.save(file); !saved) {
    throw std::runtime_error("could not save the test config: " + saved.error().message());
  }
  args.insert(args.end(), {"--config", file.string()});
  env.emplace_back("HOME", home.string());
  const auto exit = run_skarvel({.args = std::move(args), .cwd = dir, .env = std::move(env)});
  return {exit.code, lines_of(exit.out), lines_of(exit.err)};
}

} // namespace skarvel::test
