#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/features_cache.hpp"
#include "engine/history.hpp"
#include "engine/paths.hpp"
#include "src/adhoc.hpp"
#include "src/commands/commands.hpp"
#include "src/terminal.hpp"

namespace skarvel::commands {
namespace {

ConfigFile config_file(const cli::Cli& cli) {
  if (cli.config) {
    return {*cli.config, std::nullopt};
  }
  auto found = paths::find_config();
  if (found) {
    return {found->string(), std::nullopt};
  }
  return {"skarvel.toml", std::move(found).error().context("could not read config")};
}

} // namespace

Result<std::string> existing_path(const ConfigFile& config_file) {
  if (config_file.missing) {
    return *config_file.missing;
  }
  return config_file.path;
}

Result<Config> load_config(const ConfigFile& config_file) {
  SKARVEL_TRY_ASSIGN(const std::string path, existing_path(config_file));
  // What rclone says about its remotes is kept beside the history of this configuration.
  features_cache::set_folder(history::file_path(path).parent_path());
  return Config::load(
      path, [](std::string_view line) { terminal().err(fmt::format("warning: {}", line)); });
}

Result<void> dispatch(const cli::Cli& cli) {
  return std::visit(
      [&cli](const auto& options) -> Result<void> {
        using T = std::decay_t<decltype(options)>;
        if constexpr (std::is_same_v<T, cli::Init>) {
          return init(cli.config.value_or("skarvel.toml"), options);
        } else if constexpr (std::is_same_v<T, cli::Recommend>) {
          return recommend(config_file(cli).path, options);
        } else if constexpr (std::is_same_v<T, cli::Verify>) {
          return verify(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Run>) {
          return run(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::List>) {
          return list(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Check>) {
          return check(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Restore>) {
          return restore(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Prune>) {
          return prune(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::SecretsCheck>) {
          return secrets_check(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::SecretsSet>) {
          return secrets_set(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::SecretsMigrate>) {
          return secrets_migrate(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Ls>) {
          return ls(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Find>) {
          return find(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Diff>) {
          return diff(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Stats>) {
          return stats(config_file(cli), options);
        } else if constexpr (std::is_same_v<T, cli::Mount>) {
          return mount(config_file(cli), options);
        } else {
          static_assert(std::is_same_v<T, cli::Log>);
          return show_log(config_file(cli), options);
        }
      },
      cli.command);
}

} // namespace skarvel::commands
