// The HTTP server the API listeners run on. Everything network-facing is
// inside this package; the rest of the program sees a plain handler: a
// request in, a response out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace httpserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compare without regard to ASCII case,
// without allocating), or empty.
std::string HeaderValue(const Headers& headers, std::string_view name);
bool HasHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method;     // as sent, e.g. "GET", "PROPFIND"
  std::string target;     // the request target as sent ("/api/v1/x?y=1")
  std::string path;       // target up to "?", percent-decoding left to the router
  std::string raw_query;  // after "?", without it
  std::string host;       // the Host header
  Headers headers;
  std::string body;
  // The caller's address as "ip:port" ("[::1]:5000" for IPv6) and its IP.
  std::string remote_addr;
  std::string remote_ip;
  // Marks the listener puts on its requests (for example "remote").
  std::map<std::string, std::string> markers;
  // Set by the API's request-ID layer; empty before it runs.
  std::string request_id;
  // Cancelled when the caller goes away or the server stops for good.
  ctx::Context context = ctx::Context::Background();
  // Set by the server, before it cancels context, when it notices that the
  // caller went away (closed or reset the connection); see ClientGone.
  std::shared_ptr<const std::atomic<bool>> client_gone;
  // Set by the server, before it cancels context, when it ends the request
  // itself because it is closing; see ServerClosed.
  std::shared_ptr<const std::atomic<bool>> server_closed;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool HasMarker(std::string_view name) const { return markers.contains(std::string(name)); }
  // Whether the caller went away while the request was handled: its
  // answer has nowhere to go, and a failure it caused is not the server's.
  bool ClientGone() const { return client_gone != nullptr && client_gone->load(); }
  // Whether the server ended the request because it is closing (Close, or
  // Shutdown at the end of its grace): the caller is still there, and a
  // failure the cancellation caused is not the handler's.
  bool ServerClosed() const { return server_closed != nullptr && server_closed->load(); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Told when writing the answer to the connection failed (the client
  // went away, the connection failed or the write timed out, the server
  // closed it); never for an answer that was written. When the client
  // closed or reset the connection the error holds ErrClientGone(); when
  // the server closed it (Close, or Shutdown past its deadline) it holds
  // ErrServerClosed(). It runs once, on the connection's I/O thread after
  // the handler returned, so it must not block and must hold whatever it
  // uses.
  std::function<void(const errs::Error&)> on_write_failure = nullptr;

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

using Handler = std::function<Response(Request&)>;

// Why the server answers a request itself instead of passing it on.
enum class RefusalKind {
  kMalformed,          // the request cannot be parsed; no Host on HTTP/1.1, more
                       // than one Host, an empty Host, a field folded onto
                       // another line (obs-fold), a line ended by a bare line
                       // feed, a carriage return followed by anything but a
                       // line feed, or chunk extensions over the header limit
  kTransferEncoding,   // a Transfer-Encoding other than "chunked" on HTTP/1.1
  kBodyTooLarge,       // the body is over max_body_bytes (refused before a
                       // "100 Continue" when the declared length is)
  kHeadersTooLarge,    // the header block and trailer section are over
                       // max_header_bytes, or the header block holds more
                       // than max_header_fields fields
};

struct Refusal {
  RefusalKind kind;
  int status;         // the plain status: 400, 413 or 431
  std::string cause;  // a short lower-case text
};

// Builds the answer to a refused request. The request holds what was read
// of it (method, target, path and headers when they were parsed; never a
// body) and the connection's address and markers. The connection is closed
// after the answer.
using RefusalHandler = std::function<Response(Request&, const Refusal&)>;

struct Options {
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds read_timeout{15000};   // the whole request
  std::chrono::milliseconds write_timeout{15000};  // from when writing starts
  std::chrono::milliseconds idle_timeout{60000};   // between keep-alive requests
  // The header block, the chunk extensions and the trailer section of a
  // request together, however they are split into reads; trailer fields
  // are read and dropped. A header block of exactly this size is read.
  size_t max_header_bytes = 1 << 20;
  // Fields of the header block; the request is refused at the first field
  // past it, before that one is kept. Trailer fields are not kept, and
  // count only against the bytes.
  size_t max_header_fields = 100;
  // Reading stops one byte past this; the request is then refused.
  size_t max_body_bytes = 1 << 20;
  // Threads that read, parse and write; each serves its own connections.
  int io_threads = 4;
  // Open connections per listener; 0 picks a quarter of the process's
  // descriptor limit (at least 64). At the cap the longest idle keep-alive
  // connection is closed, or accepting waits until a connection ends.
  int max_connections = 0;
  // Handler threads are started on demand (every request in flight has
  // one) and end after idle_thread_exit without work; min_handler_threads
  // stay.
  int min_handler_threads = 2;
  std::chrono::milliseconds idle_thread_exit{10000};
  // Requests for which this gives true are answered on the connection's I/O
  // thread without a hand-off: only for handlers that never block.
  std::function<bool(const Request&)> run_inline;
  // Answers refused requests; without it they get a plain-text answer.
  RefusalHandler refuse;
  std::map<std::string, std::string> markers;
};

// The result of serving once Shutdown or Close ended it: "http: Server
// closed". Also held by the error of an answer that could not be written
// because the server closed its connection.
const errs::Error& ErrServerClosed();
// Held by the error of an answer that could not be written because its
// client closed or reset the connection: "client went away".
const errs::Error& ErrClientGone();

// One listener. Listen binds at once (so a taken port is reported to the
// caller); serving runs on threads the server owns and joins.
class Server {
 public:
  // address is "host:port" ("127.0.0.1:8080", "[::1]:0", ":8080" for all
  // addresses). Port 0 picks a free port; Address() tells which.
  static errs::Result<std::unique_ptr<Server>> Listen(std::string_view address, Handler handler,
                                                      Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as "ip:port".
  std::string Address() const;

  // Stops accepting, closes idle connections and lets running requests
  // finish until shortly before the deadline (the last second of the grace
  // is kept, at most half of it). Requests still running then are ended:
  // ServerClosed is set and their contexts cancelled, and the answers they
  // return are written, with Connection: close, until the deadline. Then
  // every connection is closed (Close). Returns "context deadline
  // exceeded" when requests had to be ended. Safe to call more than once.
  errs::Status Shutdown(std::chrono::milliseconds grace);
  // Shutdown without grace: marks the running requests as ended by the
  // server (ServerClosed), closes every connection, then cancels the
  // requests' contexts and waits for their handlers to return; an answer
  // not written by then is reported to its on_write_failure as ended by the
  // server. Returns once the connections have ended and the server's
  // threads are joined.
  void Close();
  // Closes the listening socket and returns once its port is free; open
  // connections and running requests go on until Shutdown or Close. Safe
  // to call from a request of this server, and more than once.
  void StopAccepting();

  // Waits until serving ends or c ends. Gives ErrServerClosed() after
  // Shutdown or Close, the failure that ended serving when the listener
  // stopped on its own, or c's error.
  errs::Error Wait(const ctx::Context& c);

  // For tests: the listening socket's descriptor and the number of failed
  // accept calls so far.
  int NativeListenerHandle();
  uint64_t AcceptFailures() const;

  // For tests: what one open connection holds.
  struct ConnectionState {
    size_t read_buffer = 0;  // capacity of its buffer of bytes read
    size_t parser = 0;       // bytes of a request being read (strings' capacities)
    size_t response = 0;     // bytes of an answer being written (body capacities)
    bool idle = false;       // waiting for the next request of a keep-alive connection
  };
  // Every open connection's state, read on its own I/O thread. Only while
  // serving, and never from an I/O thread of this server.
  std::vector<ConnectionState> Connections();

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
