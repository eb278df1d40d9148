#include <type_traits>
#include <variant>

#include "src/commands/commands.hpp"

namespace skarvel::commands {

Result<void> dispatch(const cli::Cli& cli) {
  return std::visit(
      [&cli](const auto& options) -> Result<void> {
        using T = std::decay_t<decltype(options)>;
        if constexpr (std::is_same_v<T, cli::Init>) {
          return init(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::Recommend>) {
          return recommend(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::Verify>) {
          return verify(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::Run>) {
          return run(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::List>) {
          return list(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::Check>) {
          return check(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::Restore>) {
          return restore(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::Prune>) {
          return prune(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::SecretsCheck>) {
          return secrets_check(cli.config, options);
        } else if constexpr (std::is_same_v<T, cli::SecretsSet>) {
          return secrets_set(cli.config, options);
        } else {
          static_assert(std::is_same_v<T, cli::SecretsMigrate>);
          return secrets_migrate(cli.config, options);
        }
      },
      cli.command);
}

} // namespace skarvel::commands
