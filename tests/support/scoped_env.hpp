#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skarvel::test {

// Sets or unsets environment variables of the test process and restores the old values when
// dropped, so a test can change HOME or PATH without leaking into the next one.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Sets `name` to `value`, or unsets it when `value` is nothing.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    save(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    return *this;
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    return set(name, std::optional<std::string>(value));
  }
  ScopedEnv& set(const std::string& name, const char* value) {
    return set(name, std::optional<std::string>(value));
  }
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }

  // A home of the test's own, with nothing of the session's runtime, cache or ssh agent: what
  // the program under test finds there is only what the test put there.
  ScopedEnv& own_home(const std::string& home) {
    return set("HOME", home)
        .unset("XDG_RUNTIME_DIR")
        .unset("XDG_CACHE_HOME")
        .unset("SSH_AUTH_SOCK");
  }

private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace skarvel::test
