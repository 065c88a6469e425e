// The server's request reading fed raw bytes over a loopback connection:
// each input is written whole, the writing side is closed, and the answer
// is read until the server closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/httpserver/httpserver.h"

namespace {

std::unique_ptr<httpserver::Server> Start(uint16_t* port) {
  httpserver::Options options;
  options.read_header_timeout = std::chrono::milliseconds(500);
  options.read_timeout = std::chrono::milliseconds(1000);
  options.write_timeout = std::chrono::milliseconds(1000);
  auto server = httpserver::Server::Listen(
      "127.0.0.1:0",
      [](httpserver::Request& r) {
        httpserver::Response w;
        w.status = 200;
        w.body = r.method + " " + r.path + " " + std::to_string(r.body.size());
        return w;
      },
      options);
  if (!server) __builtin_trap();
  std::string address = (*server)->Address();
  *port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  return std::move(*server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static httpserver::Server* server = Start(&port).release();  // lives for the process
  (void)server;

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;  // the read timeouts end every exchange well before
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  close(fd);
  return 0;
}
