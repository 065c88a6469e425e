#include "internal/testing/fakehttp/fakehttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace fakehttp {
namespace {

// A raw client socket to the server.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // Reads until the text holds `until` or the connection ends.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(FakeHTTPTest, ChunkedRequestBodiesAndKeepAlive) {
  Server server;
  ASSERT_TRUE(server.Start());
  server.Handle("POST", "/echo", [](const Request& r) { return Reply::Text(200, "got:" + r.body); });
  RawClient c(server.Port());
  ASSERT_TRUE(c.connected());
  c.Send("POST /echo?a=1&b=x%20y HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadUntil("got:abcde").find("got:abcde"), std::string::npos);
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  std::string second = c.ReadUntil("got:hi");
  EXPECT_NE(second.find("Connection: close"), std::string::npos);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].chunked_body);
  EXPECT_EQ(reqs[0].body, "abcde");
  EXPECT_EQ(reqs[0].Query("b"), "x y");
  EXPECT_EQ(reqs[0].raw_query, "a=1&b=x%20y");
  EXPECT_EQ(reqs[1].body, "hi");
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(FakeHTTPTest, ScriptsFallbackAndStopEndsDelays) {
  Server server;
  ASSERT_TRUE(server.Start());
  server.Script("GET", "/s", {Reply::Text(503, "busy"), Reply::Text(200, "ok")});
  server.Handle("GET", "/slow", Reply::Text(200, "late").WithDelay(std::chrono::minutes(10)));

  for (std::string_view want : {"503", "200", "200"}) {
    RawClient c(server.Port());
    c.Send("GET /s HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find(want), std::string::npos) << want;
  }
  RawClient missing(server.Port());
  missing.Send("GET /nope HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(missing.ReadUntil("not found").find("404"), std::string::npos);

  // A client waiting on a ten-minute delay sees the connection end when
  // the server stops.
  RawClient slow(server.Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string got;
  std::thread reader([&] { got = slow.ReadUntil("late"); });
  while (server.RequestsFor("GET", "/slow").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server.Stop();
  reader.join();
  EXPECT_EQ(got, "");
}

TEST(FakeHTTPTest, ListensOnIPv6Loopback) {
  Server server;
  ASSERT_TRUE(server.StartIPv6());
  EXPECT_EQ(server.URL(), "http://[::1]:" + std::to_string(server.Port()));
  server.Handle("GET", "/ip", Reply::Text(200, "2001:db8::1"));
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(server.Port());
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /ip HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(out.find("2001:db8::1"), std::string::npos);
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace fakehttp
