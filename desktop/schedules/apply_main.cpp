/*
 * Command-line front of the apply: it parses the arguments, loads the configuration, builds the
 * setup and passes it to apply with the default process runner and stdout as the report. Failures
 * travel up as results, and apply_schedules turns them into text and an exit status.
 */
#include "desktop/schedules/apply_main.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "desktop/schedules/apply.hpp"
#include "engine/config.hpp"
#include "engine/paths.hpp"

namespace skarvel::schedules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view usage = "usage: skarvel-desktop --apply-schedules [-c FILE]";

struct Arguments {
  std::optional<std::string> config;
  bool help = false;
};

// The arguments, or the reason they are rejected.
Result<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The mode flag is skipped wherever it stands, since the whole command line is parsed here.
    if (arg == "--apply-schedules") {
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      arguments.help = true;
    } else if (arg == "-c" || arg == "--config") {
      if (i + 1 == argc) {
        return Error::make("{} needs a FILE", arg);
      }
      // The value is consumed with the flag, so a FILE that starts with '-' is taken as it is.
      // When the option is repeated, the last one wins.
      arguments.config = argv[++i];
    } else if (arg.starts_with("--config=")) {
      arguments.config = std::string(arg.substr(std::string_view("--config=").size()));
    } else {
      return Error::make("unknown argument '{}'", arg);
    }
  }
  // Catches both `-c ""` and `--config=`, which would otherwise load an empty path.
  if (arguments.config && arguments.config->empty()) {
    return Error("-c needs a FILE");
  }
  return arguments;
}

void out(std::string_view line) {
  fmt::print("{}\n", line);
  (void)std::fflush(stdout);
}

// Flushing stdout first keeps messages in order when both streams go to the same terminal or log.
void err(std::string_view line) {
  (void)std::fflush(stdout);
  fmt::print(stderr, "{}\n", line);
}

Result<void> run(const Arguments& arguments) {
  fs::path path;
  if (arguments.config) {
    path = *arguments.config;
  } else {
    SKARVEL_TRY_ASSIGN(path, paths::find_config(), "could not read config");
  }
  SKARVEL_TRY_ASSIGN(const Config config, Config::load(path, [](std::string_view line) {
                       err(fmt::format("warning: {}", line));
                     }));
  SKARVEL_TRY_ASSIGN(const Found found, setup_for(path));
  // Printed before the apply, so the program's path is known even when a later step fails.
  out(fmt::format("skarvel program: {} ({})", found.setup.program.string(), found.where));
  return apply(config, found.setup, process::default_runner(), out);
}

} // namespace

int apply_schedules(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    err(fmt::format("error: {}\n{}", arguments.error().message(), usage));
    return 2;
  }
  // Help is looked at after parsing, so an unknown argument beside --help is still rejected.
  if (arguments->help) {
    out(fmt::format("{}\n\nMakes the scheduler entries (systemd user timers, else crontab "
                    "lines) match the\n[[schedule]] tables of the configuration file, and "
                    "prints what it changed.",
                    usage));
    return 0;
  }
  if (auto result = run(*arguments); !result) {
    err(fmt::format("error: {}", result.error().message()));
    return 1;
  }
  return 0;
}

} // namespace skarvel::schedules
