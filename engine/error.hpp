#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace skarvel {

// A failure as a value: the outermost message first, then each cause in order.
// `message()` renders the chain joined by ": ", the form users see after "error: ".
class Error {
public:
  Error() = default;
  explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

  template <typename... Args>
  static Error make(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // The system's text for an errno value (strerror), as a root cause.
  static Error from_errno(int err);

  // Wraps this error: `message` becomes the outermost text, the old chain its causes.
  Error context(std::string message) &&;
  template <typename... Args> Error context(fmt::format_string<Args...> format, Args&&... args) && {
    return std::move(*this).context(fmt::format(format, std::forward<Args>(args)...));
  }

  // The outermost message alone.
  const std::string& head() const;
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return m_chain; }
  // "message: cause: cause".
  std::string message() const;

  bool operator==(const Error&) const = default;

private:
  std::vector<std::string> m_chain;
};

// `std::expected` that must not be ignored; an `Error` converts into the failure side.
template <typename T> class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

public:
  using Base::Base;
  Result(Error error) : Base(std::unexpect, std::move(error)) {}
  Result(std::unexpected<Error> error) : Base(std::move(error)) {}
};

namespace detail {
inline Error add_context(Error error) { return error; }
template <typename... Args>
Error add_context(Error error, fmt::format_string<Args...> format, Args&&... args) {
  return std::move(error).context(fmt::format(format, std::forward<Args>(args)...));
}
} // namespace detail

} // namespace skarvel

template <> struct fmt::formatter<skarvel::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const skarvel::Error& error, FormatContext& ctx) const {
    const std::string text = error.message();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};

#define SKARVEL_CONCAT_INNER(a, b) a##b
#define SKARVEL_CONCAT(a, b) SKARVEL_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, with optional added context:
// SKARVEL_TRY(write(path), "could not write {}", path.string());
#define SKARVEL_TRY(expr, ...)                                                                     \
  do {                                                                                             \
    auto&& skarvel_try_result_ = (expr);                                                           \
    if (!skarvel_try_result_) {                                                                    \
      return ::skarvel::detail::add_context(                                                       \
          std::move(skarvel_try_result_).error() __VA_OPT__(, ) __VA_ARGS__);                      \
    }                                                                                              \
  } while (false)

// Declares `decl` from the value of `expr`, or returns its error (with optional context):
// SKARVEL_TRY_ASSIGN(auto text, read_file(path), "could not read config: {}", path.string());
#define SKARVEL_TRY_ASSIGN(decl, expr, ...)                                                        \
  auto SKARVEL_CONCAT(skarvel_try_value_, __LINE__) = (expr);                                      \
  if (!SKARVEL_CONCAT(skarvel_try_value_, __LINE__)) {                                             \
    return ::skarvel::detail::add_context(std::move(SKARVEL_CONCAT(skarvel_try_value_, __LINE__))  \
                                              .error() __VA_OPT__(, ) __VA_ARGS__);                \
  }                                                                                                \
  decl = std::move(*SKARVEL_CONCAT(skarvel_try_value_, __LINE__))
