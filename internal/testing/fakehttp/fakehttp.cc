#include "internal/testing/fakehttp/fakehttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace fakehttp {

namespace detail_fakehttp {

constexpr size_t kMaxHeaderBytes = 1 << 20;

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return NameEquals(h.first, name); });
}

}  // namespace detail_fakehttp

using namespace detail_fakehttp;

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (NameEquals(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  return detail_fakehttp::HasHeader(headers, name);
}

std::string Request::Query(std::string_view key) const {
  std::string_view raw = raw_query;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    size_t eq = piece.find('=');
    if (Unescape(piece.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : Unescape(piece.substr(eq + 1));
    }
  }
  return "";
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::JSON(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::Stalled() {
  Reply r;
  r.stall = true;
  r.body = std::string(1024, 'x');
  return r;
}

Reply Reply::Dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply& Reply::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::WithDelay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

Reply& Reply::Chunked(size_t piece) {
  chunked = true;
  chunk_size = piece == 0 ? 1 : piece;
  return *this;
}

struct Server::Impl {
  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  std::string host = "127.0.0.1";
  std::atomic<bool> stopping{false};
  bool started = false;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<Request> recorded;
  size_t connections = 0;
  std::set<int> live_fds;
  std::vector<std::thread> conn_threads;
  std::thread accept_thread;

  // Waits until fd is readable or the server stops. Returns 1 when fd is
  // readable, 0 on timeout, -1 when stopping.
  int WaitReadable(int fd, int timeout_ms) {
    while (true) {
      if (stopping.load()) return -1;
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
      int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) return 0;
      if (fds[0].revents != 0 || stopping.load()) return -1;
      return 1;  // readable, or hung up: the caller's recv tells which
    }
  }

  // Sleeps for d unless the server stops first; false when it stopped.
  bool Sleep(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return !stopping.load();
      int r = WaitReadable(-1, static_cast<int>(left.count()) + 1);
      if (r < 0) return false;
    }
  }

  bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes into buf; false on end, error or stop.
  bool ReadMore(int fd, std::string& buf) {
    if (WaitReadable(fd, -1) != 1) return false;
    char chunk[16 * 1024];
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Reads one line ending in CRLF (or LF) from buf, reading more as needed.
  bool ReadLine(int fd, std::string& buf, std::string& line) {
    while (true) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf.erase(0, nl + 1);
        return true;
      }
      if (buf.size() > kMaxHeaderBytes) return false;
      if (!ReadMore(fd, buf)) return false;
    }
  }

  bool ReadExact(int fd, std::string& buf, size_t n, std::string& out) {
    while (buf.size() < n) {
      if (!ReadMore(fd, buf)) return false;
    }
    out.append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }

  // Reads one request; false when the connection ends.
  bool ReadRequest(int fd, std::string& buf, Request& req, bool& keep_alive) {
    std::string line;
    do {
      if (!ReadLine(fd, buf, line)) return false;
    } while (line.empty());  // tolerate blank lines between requests
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t header_bytes = 0;
    while (true) {
      if (!ReadLine(fd, buf, line)) return false;
      header_bytes += line.size();
      if (header_bytes > kMaxHeaderBytes) return false;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(line.substr(0, colon), std::string(Trim(line.substr(colon + 1))));
    }
    keep_alive = version == "HTTP/1.1" && !NameEquals(req.Header("Connection"), "close");
    if (NameEquals(req.Header("Expect"), "100-continue")) {
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    std::string te = req.Header("Transfer-Encoding");
    if (!te.empty() && NameEquals(Trim(te), "chunked")) {
      req.chunked_body = true;
      while (true) {
        if (!ReadLine(fd, buf, line)) return false;
        size_t size = 0;
        size_t i = 0;
        for (; i < line.size() && HexDigit(line[i]) >= 0; ++i) {
          size = size * 16 + static_cast<size_t>(HexDigit(line[i]));
          if (size > (size_t{1} << 34)) return false;
        }
        if (i == 0) return false;
        if (size == 0) {
          // Trailers up to the blank line.
          do {
            if (!ReadLine(fd, buf, line)) return false;
          } while (!line.empty());
          break;
        }
        if (!ReadExact(fd, buf, size, req.body)) return false;
        if (!ReadLine(fd, buf, line)) return false;
      }
    } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
      size_t n = 0;
      for (char c : Trim(cl)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
        if (n > (size_t{1} << 34)) return false;
      }
      if (!ReadExact(fd, buf, n, req.body)) return false;
    }
    return true;
  }

  Handler Lookup(const Request& req) {
    std::lock_guard lock(mu);
    auto it = routes.find({req.method, req.path});
    if (it == routes.end()) it = routes.find({"", req.path});
    if (it != routes.end()) return it->second;
    if (fallback) return fallback;
    return [](const Request&) { return Reply::Text(404, "not found"); };
  }

  // Holds the connection until the client closes it or the server stops.
  void Hold(int fd) {
    char sink[4096];
    while (WaitReadable(fd, -1) == 1) {
      ssize_t n = ::recv(fd, sink, sizeof sink, 0);
      if (n == 0) return;
      if (n < 0 && errno != EINTR) return;
    }
  }

  // Writes a reply; false when the connection must close.
  bool WriteReply(int fd, const Request& req, const Reply& reply, bool keep_alive) {
    if (reply.drop) return false;
    if (reply.delay > std::chrono::milliseconds::zero() && !Sleep(reply.delay)) return false;
    const bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                         (reply.status >= 100 && reply.status < 200);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!detail_fakehttp::HasHeader(reply.headers, "Content-Length") &&
               reply.status != 204 && !(reply.status >= 100 && reply.status < 200)) {
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    }
    bool close_after = !keep_alive || reply.close_connection;
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    if (!SendAll(fd, head)) return false;
    if (no_body) return !close_after;

    std::string_view body = reply.body;
    size_t limit = reply.stall ? std::min(reply.stall_after, body.size()) : body.size();
    std::string_view to_send = body.substr(0, limit);
    if (reply.chunked) {
      while (!to_send.empty()) {
        std::string_view piece = to_send.substr(0, reply.chunk_size);
        to_send.remove_prefix(piece.size());
        if (!SendAll(fd, fmt::format("{:x}\r\n", piece.size()))) return false;
        if (!SendAll(fd, piece) || !SendAll(fd, "\r\n")) return false;
      }
      if (!reply.stall && !SendAll(fd, "0\r\n\r\n")) return false;
    } else if (!SendAll(fd, to_send)) {
      return false;
    }
    if (reply.stall) {
      Hold(fd);
      return false;
    }
    return !close_after;
  }

  void Serve(int fd) {
    std::string buf;
    while (!stopping.load()) {
      Request req;
      bool keep_alive = false;
      if (!ReadRequest(fd, buf, req, keep_alive)) break;
      {
        std::lock_guard lock(mu);
        recorded.push_back(req);
      }
      Reply reply = Lookup(req)(req);
      if (!WriteReply(fd, req, reply, keep_alive)) break;
    }
    {
      std::lock_guard lock(mu);
      live_fds.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  errs::Status Listen(bool ipv6) {
    if (started) return errs::Fail(errs::New("fake HTTP server already started"));
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return errs::Fail(errs::Newf("eventfd: {}", std::strerror(errno)));
    const char* where = ipv6 ? "[::1]" : "127.0.0.1";
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errs::Fail(errs::Newf("socket: {}", std::strerror(errno)));
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *addr;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 64) != 0) {
      int e = errno;
      ::close(fd);
      return errs::Fail(errs::Newf("listen on {}: {}", where, std::strerror(e)));
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
    listen_fd = fd;
    port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    host = ipv6 ? "[::1]" : "127.0.0.1";
    started = true;
    accept_thread = std::thread([this] { AcceptLoop(); });
    return {};
  }

  void AcceptLoop() {
    while (true) {
      int r = WaitReadable(listen_fd, -1);
      if (r < 0) return;
      if (r == 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      ++connections;
      live_fds.insert(fd);
      conn_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { Stop(); }

errs::Status Server::Start() { return impl_->Listen(false); }

errs::Status Server::StartIPv6() { return impl_->Listen(true); }

void Server::Stop() {
  if (!impl_->started) return;
  impl_->stopping.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_fd);
  impl_->listen_fd = -1;
  impl_->wake_fd = -1;
  impl_->started = false;
}

std::string Server::URL() const { return fmt::format("http://{}:{}", impl_->host, impl_->port); }

uint16_t Server::Port() const { return impl_->port; }

void Server::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::Handle(std::string method, std::string path, Reply reply) {
  Handle(std::move(method), std::move(path), [reply](const Request&) { return reply; });
}

void Server::Script(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply::Text(500, "empty script"));
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  Handle(std::move(method), std::move(path),
         [state, replies = std::move(replies)](const Request&) {
           std::lock_guard lock(state->first);
           size_t i = std::min(state->second, replies.size() - 1);
           ++state->second;
           return replies[i];
         });
}

void Server::SetFallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<Request> Server::RequestsFor(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const Request& r : impl_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace fakehttp
