#include "internal/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <latch>
#include <thread>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// How long a test waits for an answer it expects; only reached on failure.
constexpr auto kWait = 60000ms;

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
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd_);
    fd_ = -1;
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
  auto [data, closed] = c.ReadAll(kWait);
  EXPECT_TRUE(closed);
  EXPECT_EQ(data.find("200"), std::string::npos);
}

// Large header blocks take a while in sanitizer builds on a busy machine:
// the tests about sizes leave the header time-out out of the way.
Options Patient() {
  Options o;
  o.read_header_timeout = 120s;
  return o;
}

TEST(HttpServerTest, OversizedHeadersAreRefused) {
  auto server = Start([](Request&) { return Response{}; }, Patient());
  RawClient c(PortOf(server->Address()));
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  c.Send(big);
  std::string reply = c.ReadUntil("\r\n", kWait);
  EXPECT_NE(reply.find("431"), std::string::npos) << reply.substr(0, 100);
}

TEST(HttpServerTest, HeadersUpToTheLimitAreAccepted) {
  auto server = Start([](Request& r) { return Response{200, {}, std::to_string(r.headers.size())}; },
                      Patient());
  RawClient c(PortOf(server->Address()));
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; i < 18; ++i) {
    request += "X-Big-" + std::to_string(i) + ": " + std::string(50 * 1024, 'a') + "\r\n";
  }
  c.Send(request + "\r\n");
  auto [reply, closed] = c.ReadAll(kWait);
  EXPECT_NE(reply.find("200 OK"), std::string::npos);
  EXPECT_NE(reply.find("\r\n\r\n20"), std::string::npos);
}

TEST(HttpServerTest, OneHugeHeaderFieldIsAnswered) {
  auto server = Start(
      [](Request& r) { return Response{200, {}, std::to_string(r.Header("X-Big").size())}; },
      Patient());
  RawClient c(PortOf(server->Address()));
  for (int i = 0; i < 3; ++i) {  // the connection stays usable
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n");
    std::string reply = c.ReadUntil("\r\n\r\n204800", kWait);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply.substr(0, 200);
  }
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
  errs::Status st = server->Shutdown(kWait);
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


// Refusals reach the refusal handler with what was read of the request; the
// request handler never sees them and the connection closes after the answer.
TEST(HttpServerTest, RefusedRequestsGoToTheRefusalHandler) {
  struct Case {
    std::string name;
    std::string request;
    RefusalKind kind;
    int status;
    std::string path;
  };
  const std::string big_body(1001, 'b');
  const std::string kChunkedHead =
      "POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_extensions;
  for (int i = 0; i < 100; ++i) many_extensions += "1;e=" + std::string(100, 'a') + "\r\nx\r\n";
  std::string empty_fields;
  for (int i = 0; i < 2000; ++i) empty_fields += "a:\r\n";
  const std::vector<Case> cases = {
      {"declared body over the cap", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + big_body,
       RefusalKind::kBodyTooLarge, 413, "/a"},
      {"chunked body over the cap",
       "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + big_body +
           "\r\n0\r\n\r\n",
       RefusalKind::kBodyTooLarge, 413, "/b"},
      {"xchunked", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
       RefusalKind::kTransferEncoding, 400, "/c"},
      {"chunked then identity",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       RefusalKind::kTransferEncoding, 400, "/c"},
      {"identity", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       RefusalKind::kTransferEncoding, 400, "/c"},
      {"two fields",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       RefusalKind::kTransferEncoding, 400, "/c"},
      {"chunked in HTTP/1.0",
       "POST /c HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       RefusalKind::kTransferEncoding, 400, "/c"},
      {"garbage request line", "NOT A REQUEST\r\n\r\n", RefusalKind::kMalformed, 400, ""},
      // A body over the cap is refused before the client is asked to send it.
      {"expect continue with a body over the cap",
       "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n",
       RefusalKind::kBodyTooLarge, 413, "/e"},
      {"no host", "GET /h HTTP/1.1\r\nX-A: 1\r\n\r\n", RefusalKind::kMalformed, 400, "/h"},
      {"two hosts", "GET /h HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", RefusalKind::kMalformed,
       400, "/h"},
      {"two hosts in HTTP/1.0", "GET /h HTTP/1.0\r\nHost: x\r\nhost: x\r\n\r\n",
       RefusalKind::kMalformed, 400, "/h"},
      {"empty host", "GET /h HTTP/1.1\r\nHost:\r\n\r\n", RefusalKind::kMalformed, 400, "/h"},
      {"blank host", "GET /h HTTP/1.1\r\nHost: \t \r\n\r\n", RefusalKind::kMalformed, 400, "/h"},
      {"empty host in HTTP/1.0", "GET /h HTTP/1.0\r\nHost:\r\n\r\n", RefusalKind::kMalformed, 400, "/h"},
      // A field continued on the next line (obs-fold) is never unfolded.
      {"folded field", "GET /h HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", RefusalKind::kMalformed,
       400, "/h"},
      {"folded with a tab", "GET /h HTTP/1.1\r\nX-A: one\r\n\ttwo\r\nHost: x\r\n\r\n",
       RefusalKind::kMalformed, 400, "/h"},
      {"fold after an empty first line", "GET /h HTTP/1.1\r\nX-A:\r\n two\r\nHost: x\r\n\r\n",
       RefusalKind::kMalformed, 400, "/h"},
      {"folded host", "GET /h HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", RefusalKind::kMalformed, 400, "/h"},
      {"folded trailer", kChunkedHead + "1\r\nx\r\n0\r\nX-T: a\r\n b\r\n\r\n", RefusalKind::kMalformed, 400,
       "/f"},
      // Chunk extensions and trailer fields count against the header limit
      // (8 KiB here), which the header block shares with the trailer.
      {"one chunk extension over the header limit",
       kChunkedHead + "1;e=" + std::string(9000, 'a') + "\r\nx\r\n0\r\n\r\n",
       RefusalKind::kMalformed, 400, "/f"},
      {"small chunk extensions adding up", kChunkedHead + many_extensions + "0\r\n\r\n",
       RefusalKind::kMalformed, 400, "/f"},
      {"endless chunk extension", kChunkedHead + "1;e=" + std::string(2 << 20, 'a'),
       RefusalKind::kMalformed, 400, "/f"},
      {"trailer over the header limit",
       kChunkedHead + "1\r\nx\r\n0\r\nX-T: " + std::string(9000, 'a') + "\r\n\r\n",
       RefusalKind::kHeadersTooLarge, 431, "/f"},
      {"header and trailer together over the limit",
       "POST /f HTTP/1.1\r\nHost: x\r\nX-H: " + std::string(5000, 'a') +
           "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(5000, 'a') + "\r\n\r\n",
       RefusalKind::kHeadersTooLarge, 431, "/f"},
      {"last chunk extension over the header limit",
       kChunkedHead + "1\r\nx\r\n0;e=" + std::string(9000, 'a') + "\r\n\r\n",
       RefusalKind::kHeadersTooLarge, 431, "/f"},
      {"endless trailer", kChunkedHead + "1\r\nx\r\n0\r\nX-T: " + std::string(2 << 20, 'a'),
       RefusalKind::kHeadersTooLarge, 431, "/f"},
      // More fields than the cap (100), well inside the byte limit: refused
      // at the first one past the cap.
      {"empty fields past the cap", "GET /h HTTP/1.1\r\nHost: x\r\n" + empty_fields + "\r\n",
       RefusalKind::kHeadersTooLarge, 431, "/h"},
      {"one field past the cap",
       "GET /h HTTP/1.1\r\nHost: x\r\n" + empty_fields.substr(0, 100 * 4) + "\r\n",
       RefusalKind::kHeadersTooLarge, 431, "/h"},
      // Lines ended by a line feed alone are refused at once, not left to
      // the read timeout.
      {"chunked body with bare line feeds", kChunkedHead + "2\n{}\n0\n\n", RefusalKind::kMalformed,
       400, "/f"},
      {"chunk line with a bare line feed", kChunkedHead + "2\r\n{}\r\n0\n\r\n",
       RefusalKind::kMalformed, 400, "/f"},
      {"trailer with a bare line feed", kChunkedHead + "1\r\nx\r\n0\r\nX-T: a\n\r\n",
       RefusalKind::kMalformed, 400, "/f"},
      {"header block with bare line feeds", "GET /h HTTP/1.1\nHost: x\n\n", RefusalKind::kMalformed,
       400, ""},
  };
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::pair<Refusal, Request>> refused;
  Options o;
  o.max_body_bytes = 1000;
  o.max_header_bytes = 8192;
  o.markers["remote"] = "true";
  o.refuse = [&](Request& r, const Refusal& refusal) {
    std::lock_guard lock(mu);
    refused.emplace_back(refusal, r);
    return Response{refusal.status, {{"X-Refused", "1"}}, refusal.cause};
  };
  auto server = Start(
      [&](Request&) {
        ++handled;
        return Response{200, {}, "ok"};
      },
      o);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu);
      refused.clear();
    }
    RawClient c(PortOf(server->Address()));
    c.Send(tc.request);
    auto [reply, closed] = c.ReadAll(kWait);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(tc.status), 0), 0u) << reply;
    EXPECT_NE(reply.find("X-Refused: 1"), std::string::npos);
    EXPECT_TRUE(closed);
    std::lock_guard lock(mu);
    EXPECT_EQ(refused.size(), 1u);
    if (refused.size() != 1u) continue;  // the other cases still run
    EXPECT_EQ(refused[0].first.kind, tc.kind);
    EXPECT_EQ(refused[0].first.status, tc.status);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), refused[0].first.cause);
    EXPECT_FALSE(refused[0].first.cause.empty());
    for (char ch : refused[0].first.cause) EXPECT_TRUE(ch == ' ' || (ch >= 'a' && ch <= 'z'));
    EXPECT_EQ(refused[0].second.path, tc.path);
    EXPECT_LE(refused[0].second.headers.size(), o.max_header_fields);
    EXPECT_TRUE(refused[0].second.body.empty());
    EXPECT_TRUE(refused[0].second.HasMarker("remote"));
    EXPECT_EQ(refused[0].second.remote_ip, "127.0.0.1");
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServerTest, AcceptedBodiesAndTransferEncodings) {
  Options o;
  o.max_body_bytes = 1000;
  auto server = Start([](Request& r) { return Response{200, {}, std::to_string(r.body.size())}; }, o);
  const std::string body(1000, 'b');
  for (const std::string& request :
       {"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + body,
        "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n3e8\r\n" +
            body + "\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n"
        "Expect: 100-continue\r\n\r\n" + body}) {
    RawClient c(PortOf(server->Address()));
    c.Send(request);
    auto [reply, closed] = c.ReadAll(kWait);
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\n1000"), std::string::npos) << reply;
  }
}

// A request with as many fields as the cap reaches the handler with all of
// them; one more is refused. Trailer fields do not count.
TEST(HttpServerTest, HeaderFieldsUpToTheCap) {
  struct Case {
    size_t cap;
    size_t fields;  // Host included
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {100, 100, false, 200}, {100, 101, false, 431}, {3, 3, false, 200},
      {3, 4, false, 431},     {3, 3, true, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.fields << " fields, cap " << tc.cap);
    Options o;
    o.max_header_fields = tc.cap;
    std::atomic<size_t> seen{0};
    auto server = Start(
        [&](Request& r) {
          seen = r.headers.size();
          return Response{200, {}, "ok"};
        },
        o);
    std::string request = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    size_t fields = tc.fields - 2;
    if (tc.chunked) {
      request += "Transfer-Encoding: chunked\r\n";
      --fields;
    }
    for (size_t i = 0; i < fields; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
    request += tc.chunked ? "\r\n1\r\nx\r\n0\r\nX-T1: a\r\nX-T2: b\r\n\r\n" : "\r\n";
    RawClient c(PortOf(server->Address()));
    c.Send(request);
    auto [reply, closed] = c.ReadAll(kWait);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(tc.status), 0), 0u) << reply;
    EXPECT_EQ(seen.load(), tc.status == 200 ? tc.fields : 0u);
  }
}

// Extensions and trailer fields within the limit are read and dropped: the
// handler sees the body, and trailer fields never join the headers.
TEST(HttpServerTest, ChunkExtensionsAndTrailersWithinTheLimit) {
  Options o;
  o.max_header_bytes = 8192;
  std::mutex mu;
  std::vector<Request> seen;
  auto server = Start(
      [&](Request& r) {
        std::lock_guard lock(mu);
        seen.push_back(r);
        return Response{200, {}, r.body};
      },
      o);
  RawClient c(PortOf(server->Address()));
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2;a=b;c=\"d\"\r\nab\r\n1;" + std::string(3000, 'e') + "\r\nc\r\n0\r\nHost: y\r\nX-T: " +
         std::string(3000, 't') + "\r\n\r\n");
  auto [reply, closed] = c.ReadAll(kWait);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply.substr(0, 200);
  EXPECT_NE(reply.find("\r\n\r\nabc"), std::string::npos) << reply.substr(0, 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "x");
  EXPECT_FALSE(HasHeader(seen[0].headers, "X-T"));
  int hosts = 0;
  for (const auto& [name, value] : seen[0].headers) hosts += name == "Host" ? 1 : 0;
  EXPECT_EQ(hosts, 1);
}

// Values on one line are taken as sent, without the white space around
// them; an empty value is a value.
TEST(HttpServerTest, FieldValuesOnOneLine) {
  auto server = Start([](Request& r) {
    std::string out;
    for (const auto& [name, value] : r.headers) out += name + "=[" + value + "]\n";
    return Response{200, {}, out};
  });
  RawClient c(PortOf(server->Address()));
  c.Send("GET / HTTP/1.1\r\nHost:x\r\nX-Empty:\r\nX-Blank: \t \r\nX-Tab:\tv\r\n"
         "X-Spaces:   a  b   \r\nConnection: close\r\n\r\n");
  auto [reply, closed] = c.ReadAll(kWait);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nHost=[x]\nX-Empty=[]\nX-Blank=[]\nX-Tab=[v]\nX-Spaces=[a  b]\n"
                       "Connection=[close]\n"),
            std::string::npos)
      << reply;
}

// An answer that cannot be written is reported to whoever made it; one that
// was written is not.
TEST(HttpServerTest, AFailedWriteIsReportedToTheAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reports;
  auto report = [&](std::string path) {
    return [&, path](const errs::Error& err) {
      std::lock_guard lock(mu);
      reports.push_back(path + ": " + err.Message() +
                        (errs::Is(err, ErrClientGone()) ? " (client went away)" : ""));
      cv.notify_all();
    };
  };
  bool entered = false;
  auto server = Start([&](Request& r) {
    if (r.path == "/gone") {
      {
        std::lock_guard lock(mu);
        entered = true;
      }
      cv.notify_all();
      // Answers once the client has gone: its reset is what ends the wait.
      EXPECT_TRUE(r.context.SleepFor(std::chrono::hours(1)));
      EXPECT_TRUE(r.ClientGone());
    } else {
      EXPECT_FALSE(r.ClientGone());
    }
    Response res{200, {}, "answer"};
    res.on_write_failure = report(r.path);
    return res;
  });
  {
    RawClient c(PortOf(server->Address()));
    c.Send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("answer", kWait).find("answer"), std::string::npos);
    // The next request is read only after the first answer's write ended.
    c.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadAll(kWait).first.find("answer"), std::string::npos);
  }
  RawClient gone(PortOf(server->Address()));
  gone.Send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
  gone.Reset();
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !reports.empty(); }));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("/gone: write response: ")) << reports[0];
  EXPECT_TRUE(reports[0].ends_with(" (client went away)")) << reports[0];
}

TEST(HttpServerTest, HostIsOptionalOnlyBeforeHTTP11) {
  auto server = Start([](Request& r) { return Response{200, {}, "host=" + r.host}; });
  RawClient c(PortOf(server->Address()));
  c.Send("GET / HTTP/1.0\r\n\r\n");
  auto [reply, closed] = c.ReadAll(kWait);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\nhost="), std::string::npos) << reply;
}

// A body within the cap gets the interim answer, then is read.
TEST(HttpServerTest, ExpectContinueWithinTheCap) {
  Options o;
  o.max_body_bytes = 1000;
  auto server = Start([](Request& r) { return Response{200, {}, std::to_string(r.body.size())}; }, o);
  RawClient c(PortOf(server->Address()));
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000\r\n"
         "Expect: 100-continue\r\n\r\n");
  std::string interim = c.ReadUntil("\r\n\r\n", kWait);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send(std::string(1000, 'b'));
  auto [reply, closed] = c.ReadAll(kWait);
  EXPECT_NE(reply.find("\r\n\r\n1000"), std::string::npos) << reply;
}

TEST(HttpServerTest, PlainRefusalWithoutARefusalHandler) {
  Options o;
  o.max_body_bytes = 10;
  auto server = Start([](Request&) { return Response{}; }, o);
  RawClient c(PortOf(server->Address()));
  // The client keeps sending after the refusal; it still reads the answer.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  c.Send(std::string(256 * 1024, 'z'));
  std::string reply = c.ReadUntil("too large", kWait);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 100);
}

TEST(HttpServerTest, ClientGoingAwayCancelsItsRequest) {
  std::latch started(1);
  std::latch ended(1);
  errs::Error seen;
  bool gone = false;
  auto server = Start([&](Request& r) {
    EXPECT_FALSE(r.ClientGone());
    started.count_down();
    seen = r.context.SleepFor(std::chrono::hours(1));
    gone = r.ClientGone();
    ended.count_down();
    return Response{200, {}, "late"};
  });
  {
    RawClient c(PortOf(server->Address()));
    c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    started.wait();
  }  // the client closes its connection
  ended.wait();
  EXPECT_EQ(seen, ctx::Canceled());
  EXPECT_TRUE(gone) << "the request knows why it was cancelled";
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto server = Start([](Request& r) { return Response{200, {}, r.path}; });
  RawClient c(PortOf(server->Address()));
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto [reply, closed] = c.ReadAll(kWait);
  size_t one = reply.find("/one");
  size_t two = reply.find("/two");
  ASSERT_NE(one, std::string::npos) << reply;
  ASSERT_NE(two, std::string::npos) << reply;
  EXPECT_LT(one, two);
}

// Many handlers blocked at once do not hold up the next request, whether it
// runs on a handler thread or inline.
TEST(HttpServerTest, BlockedHandlersDoNotStarveOtherRequests) {
  constexpr int kBlocked = 40;
  std::latch all_blocked(kBlocked);
  std::latch release(1);
  Options o;
  o.run_inline = [](const Request& r) { return r.path == "/inline"; };
  auto server = Start(
      [&](Request& r) {
        if (r.path == "/block") {
          all_blocked.count_down();
          release.wait();
        }
        return Response{200, {}, "answer " + r.path};
      },
      o);
  int port = PortOf(server->Address());
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<RawClient>(port));
    blocked.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  all_blocked.wait();
  for (const std::string path : {"/other", "/inline"}) {
    RawClient c(port);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadAll(kWait).first.find("answer " + path), std::string::npos);
  }
  release.count_down();
  for (auto& b : blocked) EXPECT_NE(b->ReadAll(kWait).first.find("answer /block"), std::string::npos);
}

TEST(HttpServerTest, AtTheConnectionCapTheOldestIdleConnectionMakesRoom) {
  Options o;
  o.max_connections = 3;
  auto server = Start([](Request& r) { return Response{200, {}, "hi " + r.path}; }, o);
  int port = PortOf(server->Address());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    idle.back()->Send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.back()->ReadUntil("hi /keep", kWait).find("hi /keep"), std::string::npos);
  }
  RawClient next(port);
  next.Send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(next.ReadAll(kWait).first.find("hi /new"), std::string::npos);
  auto [rest, closed] = idle.front()->ReadAll(kWait);
  EXPECT_TRUE(closed);  // the oldest idle one was closed to make room
}

TEST(HttpServerTest, AtTheConnectionCapNewCallersWaitForASlot) {
  Options o;
  o.max_connections = 2;
  o.read_header_timeout = 300ms;
  auto server = Start([](Request&) { return Response{200, {}, "served"}; }, o);
  int port = PortOf(server->Address());
  RawClient silent1(port), silent2(port);  // hold both slots without a request
  RawClient next(port);
  next.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Served once the header time-out frees a slot.
  EXPECT_NE(next.ReadAll(kWait).first.find("served"), std::string::npos);
  EXPECT_TRUE(silent1.ReadAll(kWait).second);
}

TEST(HttpServerTest, FailingAcceptBacksOffAndRecovers) {
  auto server = Start([](Request&) { return Response{200, {}, "back"}; });
  int port = PortOf(server->Address());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A client socket made before the descriptors run out, connected after.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int f; (f = dup(fd)) >= 0;) fillers.push_back(f);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  while (server->AcceptFailures() == 0) std::this_thread::sleep_for(1ms);
  uint64_t first = server->AcceptFailures();
  std::this_thread::sleep_for(300ms);
  // A spinning loop fails millions of times here; backing off, a handful.
  EXPECT_LT(server->AcceptFailures() - first, 20u);
  for (int f : fillers) close(f);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_NE(reply.find("back"), std::string::npos);
}

TEST(HttpServerTest, WaitReportsHowServingEnded) {
  auto server = Start([](Request&) { return Response{}; });
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  EXPECT_EQ(server->Wait(cancelled), ctx::Canceled());
  // The listening socket fails under the server: serving ends on its own.
  ASSERT_EQ(::shutdown(server->NativeListenerHandle(), SHUT_RDWR), 0);
  errs::Error ended = server->Wait(ctx::Context::Background());
  ASSERT_TRUE(ended);
  EXPECT_NE(ended, ErrServerClosed());
  EXPECT_EQ(ended.Message().rfind("accept tcp " + server->Address(), 0), 0u) << ended.Message();

  auto other = Start([](Request&) { return Response{}; });
  EXPECT_TRUE(other->Shutdown(1000ms));
  EXPECT_EQ(other->Wait(ctx::Context::Background()), ErrServerClosed());
}

// A request may close its own listener's socket and open a new listener on
// the same address before it answers; the old connection gets the answer.
TEST(HttpServerTest, StopAcceptingFreesThePortForARequestOfThatListener) {
  for (bool inline_run : {false, true}) {
    SCOPED_TRACE(inline_run ? "inline" : "on a handler thread");
    std::unique_ptr<Server> next;
    Server* self = nullptr;
    std::string address;
    std::latch ready(1);
    Options o;
    o.run_inline = [inline_run](const Request&) { return inline_run; };
    auto server = Start(
        [&](Request& r) {
          if (r.path != "/move") return Response{200, {}, "old"};
          ready.wait();
          self->StopAccepting();
          self->StopAccepting();  // twice is fine
          auto moved = Server::Listen(address, [](Request&) { return Response{200, {}, "new"}; });
          if (!moved) return Response{500, {}, moved.error().Message()};
          next = std::move(*moved);
          return Response{200, {}, "moved"};
        },
        o);
    self = server.get();
    address = server->Address();
    ready.count_down();
    RawClient c(PortOf(address));
    c.Send("GET /move HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto [reply, closed] = c.ReadAll(kWait);
    EXPECT_NE(reply.find("\r\n\r\nmoved"), std::string::npos) << reply;
    ASSERT_NE(next, nullptr);
    RawClient after(PortOf(address));
    after.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(after.ReadAll(kWait).first.find("\r\n\r\nnew"), std::string::npos);
    EXPECT_TRUE(server->Shutdown(kWait));
    server->StopAccepting();  // after the end, nothing happens
  }
}

// Listeners opened and stopped over and over while clients keep calling
// them (ThreadSanitizer builds check the stop paths).
TEST(HttpServerTest, RestartingListenersWhileRequestsRun) {
  std::atomic<bool> done{false};
  std::atomic<int> port{0};
  std::thread client([&] {
    while (!done) {
      int p = port.load();
      if (p == 0) continue;
      RawClient c(p);
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
      c.ReadUntil("ok\r\n", 200ms);
    }
  });
  for (int i = 0; i < 100; ++i) {
    auto server = Start([](Request&) { return Response{200, {}, "ok"}; });
    port = PortOf(server->Address());
    if (i % 2 == 0) {
      (void)server->Shutdown(i % 4 == 0 ? 0ms : 50ms);
    } else {
      server->Close();
    }
    server->Close();
  }
  done = true;
  client.join();
}

}  // namespace
}  // namespace httpserver
