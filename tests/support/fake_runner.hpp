#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/process.hpp"

namespace skarvel::test {

// Plays the tools for a unit test in place of `process::run`: each command is recorded in
// `calls`, then answered by the first rule that matches it, else by the next of the answers
// queued with `then` (in the order the commands come), else by the default answer (exit 0, or
// what was given to the constructor or `otherwise`). A rule matches by the leading words of the
// argument vector, each compared whole ("*" stands for any one word), or by a predicate.
// `runner()` refers to this object, which must outlive the runner and not move while in use.
class FakeRunner {
public:
  using Answer = std::function<Result<process::Exit>(const process::Command&)>;
  using Match = std::function<bool(const process::Command&)>;

  FakeRunner() = default;
  explicit FakeRunner(Result<process::Exit> answer) { otherwise(std::move(answer)); }

  // Commands that begin with `words` get `answer`.
  FakeRunner& on(std::vector<std::string> words, Result<process::Exit> answer) {
    return on(std::move(words),
              [answer = std::move(answer)](const process::Command&) { return answer; });
  }
  FakeRunner& on(std::vector<std::string> words, Answer answer) {
    return on([words = std::move(words)](
                  const process::Command& command) { return starts_with(command, words); },
              std::move(answer));
  }
  FakeRunner& on(Match match, Answer answer) {
    m_rules.push_back({std::move(match), std::move(answer)});
    return *this;
  }
  // The next command that matches no rule gets `answer`; each queued answer is used once.
  FakeRunner& then(Result<process::Exit> answer) {
    m_queue.push_back(std::move(answer));
    return *this;
  }
  // What a command gets that matches no rule once the queue is used up.
  FakeRunner& otherwise(Result<process::Exit> answer) {
    m_default = [answer = std::move(answer)](const process::Command&) { return answer; };
    return *this;
  }

  process::Runner runner() {
    return [this](const process::Command& command) { return answer(command); };
  }

  // The argument vectors of the recorded calls that begin with `words` (all of them when empty).
  std::vector<std::vector<std::string>> argvs(const std::vector<std::string>& words = {}) const {
    std::vector<std::vector<std::string>> found;
    for (const auto& call : calls) {
      if (starts_with(call, words)) {
        found.push_back(call.argv);
      }
    }
    return found;
  }
  std::size_t count(const std::vector<std::string>& words) const { return argvs(words).size(); }

  // True when the argument vector of `command` begins with `words` ("*" matching any word).
  static bool starts_with(const process::Command& command, const std::vector<std::string>& words) {
    if (command.argv.size() < words.size()) {
      return false;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "*" && words[i] != command.argv[i]) {
        return false;
      }
    }
    return true;
  }

  std::vector<process::Command> calls;

private:
  struct Rule {
    Match match;
    Answer answer;
  };

  Result<process::Exit> answer(const process::Command& command) {
    calls.push_back(command);
    for (const auto& rule : m_rules) {
      if (rule.match(command)) {
        return rule.answer(command);
      }
    }
    if (!m_queue.empty()) {
      Result<process::Exit> next = std::move(m_queue.front());
      m_queue.pop_front();
      return next;
    }
    return m_default(command);
  }

  std::vector<Rule> m_rules;
  std::deque<Result<process::Exit>> m_queue;
  Answer m_default = [](const process::Command&) -> Result<process::Exit> {
    return process::Exit{.code = 0};
  };
};

} // namespace skarvel::test
