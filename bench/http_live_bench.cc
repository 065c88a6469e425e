// Load test of GET /health/live on a loopback listener: requests per second
// and latency percentiles over keep-alive connections, bounded in time, and
// the resident memory of the idle server. The listener is set up as the
// program sets up its own (cheap routes answered inline). Run:
// build/.../http_live_bench [seconds] [connections] [I/O threads].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/serving.h"
#include "internal/httpserver/httpserver.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive request; true when a whole 200 answer came back.
bool RoundTrip(int fd, std::string& buf) {
  static const std::string kRequest =
      "GET /health/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) return false;
  buf.clear();
  char chunk[4096];
  while (true) {
    size_t head = buf.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos) {
        size_t len = std::stoul(buf.substr(cl + 16));
        if (buf.size() >= head + 4 + len) return buf.rfind("HTTP/1.1 200", 0) == 0;
      }
    }
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int connections = argc > 2 ? std::atoi(argv[2]) : 16;
  httpserver::Options options;
  if (argc > 3) options.io_threads = std::atoi(argv[3]);
  auto handler = api::Handler::New(api::Services{});
  auto server = httpserver::Server::Listen("127.0.0.1:0", handler->AsHandler(),
                                           api::ServingOptions(handler, options));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::string address = (*server)->Address();
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long idle_kib = ResidentKiB();

  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&, i] {
      int fd = Connect(port);
      std::string buf;
      auto& mine = latencies[static_cast<size_t>(i)];
      while (fd >= 0 && !stop.load() && std::chrono::steady_clock::now() < deadline) {
        auto t0 = std::chrono::steady_clock::now();
        if (!RoundTrip(fd, buf)) {
          ++failures;
          close(fd);
          fd = Connect(port);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(
                           std::chrono::steady_clock::now() - t0)
                           .count());
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& t : clients) t.join();
  long loaded_kib = ResidentKiB();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("GET /health/live, %d keep-alive connections, %d s, %d I/O threads\n", connections,
              seconds, options.io_threads);
  std::printf("requests: %zu (%.0f/s), failures: %ld\n", all.size(),
              static_cast<double>(all.size()) / seconds, failures.load());
  std::printf("latency: p50 %.0f us, p99 %.0f us, max %.0f us\n", pct(0.50), pct(0.99),
              all.empty() ? 0.0 : all.back());
  std::printf("resident memory: idle %ld KiB, after load %ld KiB\n", idle_kib, loaded_kib);
  (*server)->Shutdown(std::chrono::seconds(5));
  return 0;
}
