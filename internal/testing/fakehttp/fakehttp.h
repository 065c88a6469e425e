// A small HTTP/1.1 server for tests, on 127.0.0.1 (or ::1) with an
// ephemeral port.
//
// Routes answer by method and path; every request is recorded (method,
// target, path, raw query, headers, body). Replies are scripted: status,
// headers, body, a delay, chunked transfer, a stall that holds the reply
// until the client leaves or the server stops, or a dropped connection.
// Every thread is joined by Stop (also called by the destructor); delays
// and stalls end as soon as the server stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"

namespace fakehttp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One recorded request.
struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // escaped, as sent
  std::string raw_query;  // without "?"
  HeaderList headers;
  std::string body;
  bool chunked_body = false;

  // The first value of a header (name compared without regard to case);
  // empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query member, unescaped; empty when absent.
  std::string Query(std::string_view key) const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Wait this long before answering (ends early when the server stops;
  // the connection is then closed without a reply).
  std::chrono::milliseconds delay{0};
  // Send the body with chunked transfer coding, in pieces of chunk_size.
  bool chunked = false;
  size_t chunk_size = 16 * 1024;
  // Send the status, the headers and the first stall_after bytes of the
  // body, then hold the connection until the client closes it or the
  // server stops.
  bool stall = false;
  size_t stall_after = 0;
  // Close the connection after this reply.
  bool close_connection = false;
  // Close the connection without answering.
  bool drop = false;

  static Reply Text(int status, std::string body);
  static Reply JSON(int status, std::string body);
  // A 200 reply that sends its headers and then stalls.
  static Reply Stalled();
  // A closed connection without a reply.
  static Reply Dropped();

  Reply& WithHeader(std::string name, std::string value);
  Reply& WithDelay(std::chrono::milliseconds d);
  Reply& Chunked(size_t piece = 16 * 1024);
};

using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts accepting.
  errs::Status Start();
  // Binds the IPv6 loopback address ::1 instead.
  errs::Status StartIPv6();
  // Stops accepting, ends every connection, wakes delays and stalls and
  // joins all threads. Safe to call more than once.
  void Stop();

  // "http://127.0.0.1:<port>" ("http://[::1]:<port>" after StartIPv6).
  std::string URL() const;
  uint16_t Port() const;

  // Routes by method (empty: any method) and escaped path. A later route
  // for the same method and path replaces the earlier one.
  void Handle(std::string method, std::string path, Handler handler);
  void Handle(std::string method, std::string path, Reply reply);
  // Answers with the replies in turn; the last one repeats.
  void Script(std::string method, std::string path, std::vector<Reply> replies);
  // Answers requests no route matches (default: 404 "not found").
  void SetFallback(Handler handler);

  std::vector<Request> Requests() const;
  // Recorded requests with this method and path.
  std::vector<Request> RequestsFor(std::string_view method, std::string_view path) const;
  size_t RequestCount() const;
  // Connections accepted so far.
  size_t ConnectionCount() const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakehttp
