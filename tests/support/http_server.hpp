#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace skarvel::test {

// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string target; // the request target as sent, e.g. "/ping/abc/fail"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A small HTTP/1.1 server on 127.0.0.1 in a thread of the test, for tools such as curl. It
// records every request and answers each with the configured status and "Connection: close";
// in hang mode it reads requests but never answers, to exercise client time limits.
class HttpServer {
public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // False when the socket or the thread could not be set up.
  bool started() const { return m_listen_fd >= 0; }
  int port() const { return m_port; }
  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path) const;

  void set_status(int status) { m_status = status; }
  void set_hang(bool hang) { m_hang = hang; }

  // A copy of the requests so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // The request targets (path and query) so far, in arrival order.
  std::vector<std::string> paths() const;
  // Waits until at least `count` requests have arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
  void serve();
  void handle(int client);

  int m_listen_fd = -1;
  int m_stop_pipe[2] = {-1, -1};
  int m_port = 0;
  std::atomic<int> m_status{200};
  std::atomic<bool> m_hang{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  std::vector<HttpRequest> m_requests;
  std::thread m_thread;
};

} // namespace skarvel::test
