#include "internal/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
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
      sent_ += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether something arrived (or the peer closed) that is not read yet.
  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  // Waits until the server, which runs in this process, has read every byte
  // sent so far: its end of the connection received them all and holds
  // none unread. A server end that was closed (the close reached this end)
  // has read all it will; one that is not found and not closed is not
  // accepted yet. False when `wait` passed first.
  bool WaitUntilServerRead(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (int end = ServerEnd(); end >= 0) {
        tcp_info info{};
        socklen_t len = sizeof(info);
        int unread = 0;
        if (getsockopt(end, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            ioctl(end, FIONREAD, &unread) == 0 && info.tcpi_bytes_received >= sent_ &&
            unread == 0) {
          return true;
        }
      } else if (Readable()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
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
  static bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
  }

  // The server's end of this connection among the process's descriptors,
  // or -1 while it is not accepted or after it was closed.
  int ServerEnd() const {
    sockaddr_in mine{}, theirs{};
    socklen_t len = sizeof(mine);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
    len = sizeof(theirs);
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return -1;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{}, peer{};
      len = sizeof(local);
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
      len = sizeof(peer);
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      if (SameAddress(local, theirs) && SameAddress(peer, mine)) return fd;
    }
    return -1;
  }

  int fd_ = -1;
  bool connected_ = false;
  size_t sent_ = 0;
};

// Writes the pieces one at a time, each once the server has read the one
// before, so that every piece up to 512 bytes (the least the server asks
// for in a read) reaches the parser in a read of its own. Stops writing
// once an answer came.
void SendPieces(RawClient& c, const std::vector<std::string>& pieces) {
  for (const auto& piece : pieces) {
    if (c.Readable() || !c.Send(piece)) return;
    ASSERT_TRUE(c.WaitUntilServerRead(kWait));
  }
}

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

// A header block of exactly `bytes` bytes: the first lines (by default a
// request line, Host and Connection: close), then fields of `field_bytes`
// bytes each (name, colon, white space, value and line end), the last one
// sized to fill the block.
std::string HeaderBlockOfSize(size_t bytes, size_t field_bytes,
                              std::string_view first_lines = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") {
  std::string block(first_lines);
  for (int i = 0;; ++i) {
    const size_t room = bytes - block.size() - 2;  // the empty line ends the block
    const std::string name = "X-" + std::to_string(i) + ": ";
    const size_t line = room < 2 * field_bytes ? room : field_bytes;
    block += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    if (line == room) break;
  }
  return block + "\r\n";
}

// The block cut after every line end and the byte after it: each piece but
// the last ends with the first byte of the next line, which is what the
// parser waits for before it hands over a field.
std::vector<std::string> FieldByField(std::string_view block) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t end = block.find("\r\n"); end != std::string_view::npos && end + 3 < block.size();
       end = block.find("\r\n", end + 2)) {
    pieces.emplace_back(block.substr(from, end + 3 - from));
    from = end + 3;
  }
  pieces.emplace_back(block.substr(from));
  return pieces;
}

// The header limit holds however the block is split into reads: a block of
// exactly max_header_bytes is served, one byte more is refused with 431
// before the fields past the limit are kept, also when every field comes in
// a read of its own after an earlier request grew the connection's buffer.
TEST(HttpServerTest, HeaderLimitHoldsHoweverTheBlockIsSplit) {
  struct Case {
    std::string name;
    size_t limit;
    std::string earlier;  // a request served first on the same connection
    std::vector<std::string> pieces;
    int status;
  };
  const std::string at_limit = HeaderBlockOfSize(4096, 200);
  const std::string over_limit = HeaderBlockOfSize(4097, 200);
  const std::string huge = HeaderBlockOfSize(98 * 60 * 1024, 60 * 1024);
  const std::string large_earlier =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000 * 1000, 'a') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"at the limit, whole", 4096, "", {at_limit}, 200},
      {"at the limit, field by field", 4096, "", FieldByField(at_limit), 200},
      {"one byte over, whole", 4096, "", {over_limit}, 431},
      {"one byte over, field by field", 4096, "", FieldByField(over_limit), 431},
      {"far over the default limit, field by field after a large request", 1 << 20, large_earlier,
       FieldByField(huge), 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> handled{0};
    std::mutex mu;
    std::vector<Request> refused;
    Options o = Patient();
    o.max_header_bytes = tc.limit;
    o.refuse = [&](Request& r, const Refusal& refusal) {
      EXPECT_EQ(refusal.kind, RefusalKind::kHeadersTooLarge);
      std::lock_guard lock(mu);
      refused.push_back(r);
      return Response{refusal.status, {}, refusal.cause};
    };
    auto server = Start(
        [&](Request&) {
          ++handled;
          return Response{200, {}, "served"};
        },
        o);
    RawClient c(PortOf(server->Address()));
    if (!tc.earlier.empty()) {
      c.Send(tc.earlier);
      EXPECT_NE(c.ReadUntil("served", kWait).find("200 OK"), std::string::npos);
    }
    SendPieces(c, tc.pieces);
    auto [reply, closed] = c.ReadAll(kWait);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(tc.status), 0), 0u) << reply.substr(0, 200);
    EXPECT_EQ(handled.load(), (tc.earlier.empty() ? 0 : 1) + (tc.status == 200 ? 1 : 0));
    std::lock_guard lock(mu);
    EXPECT_EQ(refused.size(), tc.status == 200 ? 0u : 1u);
    if (refused.size() != 1u) continue;  // the other cases still run
    EXPECT_NE(reply.find("request header fields too large"), std::string::npos);
    size_t kept = 0;  // every field was sent as "name: value\r\n"
    for (const auto& [name, value] : refused[0].headers) kept += name.size() + value.size() + 4;
    EXPECT_LE(kept, tc.limit);
  }
}

// A carriage return followed by anything but a line feed is answered 400 as
// soon as the byte after it arrives, also in a later read than the carriage
// return (the parser would otherwise wait for the end of the header block or
// chunk line, until the read timeout); a line end split between two reads
// is a line end.
TEST(HttpServerTest, BareCarriageReturnsAreAnsweredAtOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // each read on its own
    std::string answer;               // status line and body
  };
  const std::string kChunkedHead =
      "POST /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string kBare = "400 Bad Request\r\n400 bare carriage return";
  const std::vector<Case> cases = {
      {"field line", {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1", "\rX-B: 2\r\n"}, kBare},
      {"field line ended by the carriage return", {"GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r", "X"},
       kBare},
      // The parser finds this one itself.
      {"request line", {"GET / HTTP/1.1\r", "Host: x\r\n\r\n"},
       "400 Bad Request\r\n400 malformed request"},
      {"chunk data", {kChunkedHead + "3\r\nabc", "\r0"}, kBare},
      {"chunk data ended by the carriage return", {kChunkedHead + "3\r\nabc\r", "0"}, kBare},
      {"trailer", {kChunkedHead + "1\r\nx\r\n0\r\nX-T: a\r", "X-U: b\r\n"}, kBare},
      {"split request line end", {"GET / HTTP/1.1\r", "\nHost: x\r\nConnection: close\r\n\r\n"},
       "200 OK\r\nserved "},
      {"split field line end", {"GET / HTTP/1.1\r\nHost: x\r", "\nConnection: close\r\n\r\n"},
       "200 OK\r\nserved "},
      {"split end of the header block",
       {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r", "\n"},
       "200 OK\r\nserved "},
      {"split end of chunk data", {kChunkedHead + "3\r\nabc\r", "\n0\r\n\r\n"},
       "200 OK\r\nserved abc"},
      {"split end of the trailer", {kChunkedHead + "1\r\nx\r\n0\r\nX-T: a\r", "\n\r\n"},
       "200 OK\r\nserved x"},
  };
  Options o;
  o.read_header_timeout = 2 * kWait;
  o.read_timeout = 2 * kWait;
  auto server = Start([](Request& r) { return Response{200, {}, "served " + r.body}; }, o);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(PortOf(server->Address()));
    SendPieces(c, tc.pieces);
    auto [reply, closed] = c.ReadAll(kWait);
    EXPECT_TRUE(closed);
    // The answer's head without its fields, and its body.
    size_t fields = reply.find("\r\n");
    size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos) {
      ADD_FAILURE() << "no answer: " << reply;
      continue;
    }
    EXPECT_EQ(reply.substr(0, fields + 2) + reply.substr(body + 4), "HTTP/1.1 " + tc.answer);
  }
}

// What a connection keeps once a request is done: whatever its requests
// took, an idle keep-alive connection holds a small read buffer and no
// parser or answer; while a request runs, its connection holds the request
// (which the handler has) and a small read buffer, not the header block a
// second time.
TEST(HttpServerTest, ConnectionsGiveBackWhatTheirRequestsTook) {
  constexpr size_t kSmall = 16 * 1024;  // the most a connection keeps between requests
  constexpr size_t kJustUnder = (1 << 20) - 100;
  const std::string held = "GET /held HTTP/1.1\r\nHost: x\r\n";
  const std::string small = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string body_request = "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(1 << 20) + "\r\n\r\n" + std::string(1 << 20, 'b');
  struct Case {
    std::string name;
    // Each request as the pieces it is sent in; requests to /held are held
    // in the handler until the connection's state was checked.
    std::vector<std::vector<std::string>> requests;
    int answers;  // 200 answers the requests get together
  };
  const std::vector<Case> cases = {
      {"one field just under 1 MiB", {{HeaderBlockOfSize(kJustUnder, 1 << 20, held)}}, 1},
      {"95 fields just under 1 MiB", {{HeaderBlockOfSize(kJustUnder, 11000, held)}}, 1},
      {"a field per read", {FieldByField(HeaderBlockOfSize(kJustUnder, 64 * 1024, held))}, 1},
      {"two blocks just under 1 MiB in a row",
       {{HeaderBlockOfSize(kJustUnder, 1 << 20, held)}, {HeaderBlockOfSize(kJustUnder, 11000, held)}},
       2},
      {"a block with a request pipelined behind it",
       {{HeaderBlockOfSize(kJustUnder, 1 << 20, held) + small}},
       2},
      {"a body of 1 MiB", {{body_request}}, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int released = 0;
    auto server = Start(
        [&](Request& r) {
          if (r.path == "/held") {
            std::unique_lock lock(mu);
            int mine = ++arrived;
            cv.notify_all();
            cv.wait(lock, [&] { return released >= mine; });
          }
          return Response{200, {}, "ok " + r.path};
        },
        Patient());
    RawClient c(PortOf(server->Address()));
    int held_requests = 0;
    std::string replies;
    auto count = [](const std::string& text) {
      int n = 0;
      for (size_t at = text.find("HTTP/1.1 200"); at != std::string::npos; at = text.find("HTTP/1.1 200", at + 1)) ++n;
      return n;
    };
    for (const auto& pieces : tc.requests) {
      SendPieces(c, pieces);
      ++held_requests;
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return arrived == held_requests; }));
      }
      // Running: the parsed block is not kept in the read buffer.
      auto live = server->Connections();
      ASSERT_EQ(live.size(), 1u);
      EXPECT_LE(live[0].read_buffer, kSmall);
      EXPECT_EQ(live[0].parser, 0u);
      {
        std::lock_guard lock(mu);
        released = held_requests;
      }
      cv.notify_all();
      replies += c.ReadUntil("ok /held", kWait);
    }
    while (count(replies) < tc.answers) {
      std::string more = c.ReadUntil("\r\n\r\nok /", kWait);
      if (more.empty()) break;
      replies += more;
    }
    EXPECT_EQ(count(replies), tc.answers) << replies.substr(0, 200);
    // Idle: the connection waits for its next request with little memory.
    std::vector<Server::ConnectionState> idle;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    do {
      idle = server->Connections();
      if (idle.size() == 1 && idle[0].idle) break;
      std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_TRUE(idle[0].idle);
    EXPECT_LE(idle[0].read_buffer, kSmall);
    EXPECT_EQ(idle[0].parser, 0u);
    EXPECT_EQ(idle[0].response, 0u);
    // And it still serves.
    c.Send("GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadAll(kWait).first.find("ok /after"), std::string::npos);
  }
}

// A request still running when its server closes is ended by the server:
// its context is cancelled and the request is told why (ServerClosed, not
// ClientGone). Within a graceful shutdown's grace its answer is written,
// with Connection: close, before the connection closes; after Close the
// answer is not written, and its report says the server closed the
// connection.
TEST(HttpServerTest, ARequestEndedByTheServerIsToldWhyAndAnsweredWithinTheGrace) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "Shutdown" : "Close");
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool returned = false;
    bool server_closed = false;
    bool client_gone = true;
    std::vector<errs::Error> reports;
    auto server = Start([&](Request& r) {
      {
        std::lock_guard lock(mu);
        entered = true;
      }
      cv.notify_all();
      errs::Error err = r.context.SleepFor(std::chrono::hours(1));
      {
        std::lock_guard lock(mu);
        server_closed = r.ServerClosed();
        client_gone = r.ClientGone();
        returned = err == ctx::Canceled();
      }
      Response res{503, {}, "ended"};
      res.on_write_failure = [&](const errs::Error& e) {
        std::lock_guard lock(mu);
        reports.push_back(e);
      };
      return res;
    });
    RawClient c(PortOf(server->Address()));
    c.Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
    }
    if (graceful) {
      errs::Status st = server->Shutdown(2000ms);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "context deadline exceeded");
    } else {
      server->Close();
    }
    auto [reply, closed] = c.ReadAll(kWait);
    EXPECT_TRUE(closed);
    std::lock_guard lock(mu);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(server_closed);
    EXPECT_FALSE(client_gone);
    if (graceful) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      EXPECT_TRUE(reply.ends_with("\r\n\r\nended")) << reply;
      EXPECT_TRUE(reports.empty());
    } else {
      EXPECT_EQ(reply, "");
      // Told before Close returned.
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(errs::Is(reports[0], ErrServerClosed())) << reports[0].Message();
      EXPECT_FALSE(errs::Is(reports[0], ErrClientGone())) << reports[0].Message();
    }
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
  // Client sockets made before the descriptors run out, connected after.
  std::vector<int> clients;
  for (int i = 0; i < 32; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    clients.push_back(c);
  }
  std::vector<int> fillers;
  auto release = [&] {
    for (int f : fillers) close(f);
    fillers.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
  };
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Other threads of this process may open a descriptor and close it again
  // (the sanitizers' runtime does, on the server's threads), and an accept
  // can take the slot it frees. So the table is filled again before each
  // client connects, and clients keep coming until an accept fails.
  size_t connected = 0;
  auto next_client = std::chrono::steady_clock::now();
  while (server->AcceptFailures() == 0) {
    if (std::chrono::steady_clock::now() >= next_client) {
      if (connected == clients.size()) {
        release();
        FAIL() << "no accept failed for " << connected << " clients";
      }
      for (int f; (f = dup(clients[0])) >= 0;) fillers.push_back(f);
      int c = clients[connected++];
      if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        release();
        FAIL() << "connect: " << std::strerror(err);
      }
      next_client = std::chrono::steady_clock::now() + 200ms;
    }
    std::this_thread::sleep_for(1ms);
  }
  uint64_t first = server->AcceptFailures();
  std::this_thread::sleep_for(300ms);
  // A spinning loop fails millions of times here; backing off, a handful.
  EXPECT_LT(server->AcceptFailures() - first, 20u);
  release();
  // Every client that connected is served once descriptors are free again.
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (size_t i = 0; i < connected; ++i) {
    int c = clients[i];
    ASSERT_EQ(send(c, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(reply.find("back"), std::string::npos) << "client " << i;
  }
  for (int c : clients) close(c);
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
