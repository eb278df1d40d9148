#include "src/interrupt.hpp"

#include <atomic>

#include "engine/process.hpp"

namespace skarvel::interrupt {
namespace {

std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int signal_number) {
  if (g_requested.exchange(true)) {
    // The second request: the user wants out now. The tool gets the signal too, then the
    // default action ends us (the signal is blocked in here and arrives on return).
    process::request_stop(signal_number);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  process::request_stop(signal_number);
}

// Installs the handler unless the signal was being ignored; true when installed.
bool install(int signal_number, struct sigaction& old) {
  if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // The other of the two signals waits while the handler runs, so two at once count as two.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

} // namespace

Guard::Guard() {
  g_requested.store(false);
  process::clear_stop();
  m_int_installed = install(SIGINT, m_old_int);
  m_term_installed = install(SIGTERM, m_old_term);
}

Guard::~Guard() {
  if (m_int_installed) {
    ::sigaction(SIGINT, &m_old_int, nullptr);
  }
  if (m_term_installed) {
    ::sigaction(SIGTERM, &m_old_term, nullptr);
  }
  process::clear_stop();
  g_requested.store(false);
}

bool requested() { return g_requested.load(); }

void wind_down() { process::clear_stop(); }

Error error() { return Error("interrupted"); }

Result<void> checkpoint() {
  if (requested()) {
    return error();
  }
  return {};
}

} // namespace skarvel::interrupt
