#include "internal/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A raw loopback client: sends bytes, reads until the peer closes or the
// wait runs out.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the connection closes or `wait` passes without data.
  // Returns what arrived and whether the peer closed.
  std::pair<std::string, bool> ReadAll(std::chrono::milliseconds wait) {
    std::string out;
    char buf[65536];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(wait.count()));
      if (r <= 0) return {out, false};
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return {out, true};
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `marker` shows up (or the wait runs out).
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds wait) {
    std::string out;
    char buf[65536];
    while (out.find(marker) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::unique_ptr<Server> Start(Handler h, Options o = {}) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), std::move(o));
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

TEST(HttpServerTest, ServesRequestsWithKeepAliveAndAnyMethod) {
  Options o;
  o.markers["remote"] = "1";
  std::mutex mu;
  std::vector<Request> seen;
  auto server = Start(
      [&](Request& r) {
        std::lock_guard lock(mu);
        seen.push_back(r);
        Response res;
        res.SetHeader("Content-Type", "text/plain");
        res.body = r.method + " " + r.path + " " + r.raw_query + " " + r.body;
        return res;
      },
      o);
  RawClient c(PortOf(server->Address()));
  ASSERT_TRUE(c.connected());
  c.Send("GET /a/b?x=1 HTTP/1.1\r\nHost: localhost:1\r\nX-Test: v\r\n\r\n");
  std::string first = c.ReadUntil("GET /a/b x=1 ", 5000ms);
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  c.Send("PROPFIND /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  auto [second, closed] = c.ReadAll(5000ms);
  EXPECT_NE(second.find("PROPFIND /p  abc"), std::string::npos) << second;
  EXPECT_TRUE(closed);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("x-test"), "v");
  EXPECT_EQ(seen[0].host, "localhost:1");
  EXPECT_EQ(seen[0].remote_ip, "127.0.0.1");
  EXPECT_TRUE(seen[0].HasMarker("remote"));
  EXPECT_EQ(seen[0].remote_addr.rfind("127.0.0.1:", 0), 0u);
}

TEST(HttpServerTest, SlowHeadersAreCutAtTheHeaderTimeout) {
  Options o;
  o.read_header_timeout = 200ms;
  auto server = Start([](Request&) { return Response{}; }, o);
  RawClient c(PortOf(server->Address()));
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes the headers
  auto [data, closed] = c.ReadAll(10000ms);
  EXPECT_TRUE(closed);
  EXPECT_EQ(data.find("200"), std::string::npos);
}

TEST(HttpServerTest, OversizedHeadersAreRefused) {
  auto server = Start([](Request&) { return Response{}; });
  RawClient c(PortOf(server->Address()));
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  c.Send(big);
  std::string reply = c.ReadUntil("\r\n", 10000ms);
  EXPECT_NE(reply.find("431"), std::string::npos) << reply.substr(0, 100);
}

TEST(HttpServerTest, HeadersUpToTheLimitAreAccepted) {
  auto server = Start([](Request& r) { return Response{200, {}, std::to_string(r.headers.size())}; });
  RawClient c(PortOf(server->Address()));
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; i < 18; ++i) {
    request += "X-Big-" + std::to_string(i) + ": " + std::string(50 * 1024, 'a') + "\r\n";
  }
  c.Send(request + "\r\n");
  auto [reply, closed] = c.ReadAll(10000ms);
  EXPECT_NE(reply.find("200 OK"), std::string::npos);
  EXPECT_NE(reply.find("\r\n\r\n20"), std::string::npos);
}

TEST(HttpServerTest, OneHugeHeaderFieldDropsOnlyThatConnection) {
  auto server = Start([](Request&) { return Response{200, {}, "fine"}; });
  int port = PortOf(server->Address());
  {
    RawClient c(port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n");
    auto [reply, closed] = c.ReadAll(10000ms);
    EXPECT_TRUE(closed);
  }
  RawClient next(port);
  next.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(next.ReadAll(5000ms).first.find("fine"), std::string::npos);
}

TEST(HttpServerTest, GracefulStopWaitsForRunningRequest) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  auto server = Start([&](Request&) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return Response{200, {}, "done"};
  });
  int port = PortOf(server->Address());
  RawClient c(port);
  c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(5ms);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  errs::Status st = server->Shutdown(10000ms);
  releaser.join();
  EXPECT_TRUE(st) << st.error().Message();
  auto [reply, closed] = c.ReadAll(5000ms);
  EXPECT_NE(reply.find("done"), std::string::npos);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(closed);
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST(HttpServerTest, StuckHandlerIsCancelledAtTheDeadline) {
  std::atomic<bool> started{false};
  auto server = Start([&](Request& r) {
    started = true;
    r.context.SleepFor(std::chrono::hours(1));  // ends when the server gives up
    return Response{503, {}, "cancelled"};
  });
  RawClient c(PortOf(server->Address()));
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(5ms);
  errs::Status st = server->Shutdown(50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
}

TEST(HttpServerTest, TakenPortReportsBindError) {
  auto first = Start([](Request&) { return Response{}; });
  auto second = Server::Listen(first->Address(), [](Request&) { return Response{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "listen tcp " + first->Address() + ": bind: address already in use");
  auto bad = Server::Listen("nonsense", [](Request&) { return Response{}; });
  EXPECT_FALSE(bad);
}

TEST(HttpServerTest, SeveralListenersInOneProcess) {
  auto a = Start([](Request&) { return Response{200, {}, "a"}; });
  auto b = Start([](Request&) { return Response{200, {}, "b"}; });
  RawClient ca(PortOf(a->Address())), cb(PortOf(b->Address()));
  ca.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  cb.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ca.ReadAll(5000ms).first.find("\r\n\r\na"), std::string::npos);
  EXPECT_NE(cb.ReadAll(5000ms).first.find("\r\n\r\nb"), std::string::npos);
}

}  // namespace
}  // namespace httpserver
