/*
 * Serves HTTP on a free loopback port from one background thread, recording each complete request
 * and giving a fixed answer. The serve loop accepts a client, lets handle finish with it and only
 * then takes the next, so a client held in hang mode keeps later ones waiting. The recorded
 * requests are shared with the test's thread under a mutex, and a condition variable announces
 * each new one. A pipe ends the thread: its read end is polled beside the sockets wherever the
 * thread waits for input.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace skarvel::test {
namespace {

std::string_view reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 404:
    return "Not Found";
  case 500:
    return "Internal Server Error";
  default:
    return "Status";
  }
}

// Changes ASCII letters only, whatever the locale; header names are matched through it because
// their case is free.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

} // namespace

HttpServer::HttpServer() {
  if (::pipe2(m_stop_pipe, O_CLOEXEC) != 0) {
    return;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname then reads back. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  m_port = ntohs(addr.sin_port);
  m_listen_fd = fd;
  m_thread = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // The byte is never read, so the pipe stays readable: it ends a wait inside handle first and
  // then the one in serve. The descriptors are closed after the join because the thread polls them
  // until then.
  if (m_stop_pipe[1] >= 0) {
    const char byte = 'x';
    (void)::write(m_stop_pipe[1], &byte, 1);
  }
  if (m_thread.joinable()) {
    m_thread.join();
  }
  for (int fd : {m_listen_fd, m_stop_pipe[0], m_stop_pipe[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", m_port, path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<std::string> HttpServer::paths() const {
  std::vector<std::string> found;
  // requests() locks and returns a copy, so the mutex must not be held here.
  for (const auto& request : requests()) {
    found.push_back(request.target);
  }
  return found;
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The count covers all requests since the start, so those that came before the call are
  // included. False means the timeout passed first.
  return m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void HttpServer::serve() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{m_listen_fd, POLLIN, 0}, pollfd{m_stop_pipe[0], POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The stop pipe is looked at first, so a waiting client does not delay the shutdown.
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents != 0) {
      const int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        handle(client);
        ::close(client);
      }
    }
  }
}

// Reads one request (headers, then a Content-Length body), records it and answers it; in hang
// mode waits instead until the client gives up or the server stops.
void HttpServer::handle(int client) {
  std::string data;
  std::size_t header_end = std::string::npos;
  std::size_t body_length = 0;
  std::array<char, 4096> buffer{};
  for (;;) {
    // The 4 is the blank line "\r\n\r\n" after the headers. For "POST /
    // HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi" the headers end at 34, and the request is complete
    // at 34 + 4 + 2 = 40 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) {
      break;
    }
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{m_stop_pipe[0], POLLIN, 0}};
    // A client that sends nothing for 5 seconds is dropped, and its unfinished request is not
    // recorded.
    if (::poll(fds.data(), fds.size(), 5000) <= 0 || fds[1].revents != 0) {
      return;
    }
    const ssize_t n = ::read(client, buffer.data(), buffer.size());
    if (n <= 0) {
      return;
    }
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      // The search covers everything read so far, since the blank line may be split between two
      // reads.
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        const std::string head = lower(data.substr(0, header_end));
        // The leading line break ties the match to the start of a header line. The value begins 17
        // characters on, the length of the searched text, and strtoul skips the blanks before the
        // number. Without this header the body length stays 0.
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          body_length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
      }
    }
  }

  HttpRequest request;
  std::string_view head(data.data(), header_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2 characters
  // "/a".
  request.target =
      std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    if (const auto colon = header.find(':'); colon != std::string_view::npos) {
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
    }
    // The last header has no line break of its own, because the head was cut before the blank
    // line; dropping the whole rest then ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }
  request.body = data.substr(header_end + 4, body_length);
  {
    // The request is recorded before the answer goes out, so a client that has its response can
    // already find it in requests().
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
  }
  m_arrived.notify_all();

  if (m_hang) {
    // Hold the connection open, unanswered, until the client closes it.
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{m_stop_pipe[0], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        return;
      }
      // Whatever the client still sends is read a byte at a time and discarded; a read of 0 or
      // less means it has gone.
      if (fds[1].revents != 0 || (fds[0].revents != 0 && ::read(client, buffer.data(), 1) <= 0)) {
        return;
      }
    }
  }
  // The status is read once, so the number and its phrase agree within one response.
  const int status = m_status;
  const std::string response =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: "
                  "close\r\n\r\nOK",
                  status, reason(status));
  std::string_view left = response;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error here instead of a SIGPIPE that could end
    // the test program. One send may take only part of the response, hence the loop.
    const ssize_t n = ::send(client, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace skarvel::test
