/*
 * Keeps an error as a chain of messages, where added context goes in front and the older messages
 * follow it as causes.
 */
#include "engine/error.hpp"

#include <cstring>

namespace skarvel {

Error Error::from_errno(int err) { return Error(std::strerror(err)); }

Error Error::context(std::string message) && {
  Error wrapped(std::move(message));
  wrapped.m_chain.insert(wrapped.m_chain.end(), std::make_move_iterator(m_chain.begin()),
                         std::make_move_iterator(m_chain.end()));
  return wrapped;
}

const std::string& Error::head() const {
  static const std::string empty;
  // An error built by default has no messages, and the static string outlives the returned
  // reference.
  return m_chain.empty() ? empty : m_chain.front();
}

std::string Error::message() const {
  std::string out;
  for (const auto& part : m_chain) {
    if (!out.empty()) {
      out += ": ";
    }
    out += part;
  }
  return out;
}

} // namespace skarvel
