// Outbound HTTP: requests, replies, the Transport interface every caller
// sends through, and a Client with convenience calls and an optional
// whole-request time limit.
//
// Bodies are read completely into memory, bounded by a size cap; a reply
// over the cap fails with an error that holds ErrResponseTooLarge(), which
// callers tell apart from a failed read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace httpclient {

// Header fields in the order they were added or received. Names keep their
// spelling; lookups compare names without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field (a name may occur several times).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);

  // The first value of the name; empty when absent.
  std::string Get(std::string_view name) const;
  // The first value of the name, or nullopt when absent.
  std::optional<std::string> Lookup(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Cap on the reply body in bytes: a longer body fails the exchange with
  // ErrResponseTooLarge(). 0 uses the transport's own cap.
  int64_t max_response_bytes = 0;
  // With max_response_bytes set: a longer body is cut there instead, and
  // the exchange answers with the status and what was read.
  bool cut_at_max = false;
  // Redirects this request may follow at most, below the transport's own
  // limit; -1 keeps the transport's. 0 answers a 3xx as the reply, for
  // callers that check each hop themselves.
  int max_redirects = -1;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The address that answered (differs from the request's after redirects).
  std::string url;
};

// The sentinel held by the error of a reply whose body is over the cap.
const errs::Error& ErrResponseTooLarge();

// Why an exchange failed in transport.
enum class FailureKind {
  kInvalidRequest,      // the request could not be built (bad URL, method)
  kResolve,             // host or proxy name did not resolve
  kConnect,             // connection refused or unreachable
  kProxy,               // the proxy refused or failed the tunnel
  kTLS,                 // handshake or certificate verification failed
  kTimeout,             // a transport time limit passed
  kConnectionReset,     // the peer reset the connection
  kUnexpectedEOF,       // the connection ended before the reply was complete
  kTooManyRedirects,    // more redirects than allowed
  kResponseTooLarge,    // the reply body is over the cap
  kCanceled,            // the caller's context ended
  kOther,
};

// A failed exchange: "<METHOD> \"<url>\": <reason>". The URL in the text
// has its query replaced by "?..." and no user information.
class TransportError final : public errs::ErrorNode {
 public:
  TransportError(FailureKind kind, std::string method, std::string url, std::string reason,
                 errs::Error cause, bool response_started, int status = 0,
                 std::string body_read = {})
      : kind_(kind),
        method_(std::move(method)),
        url_(std::move(url)),
        reason_(std::move(reason)),
        cause_(std::move(cause)),
        response_started_(response_started),
        status_(status),
        body_read_(std::move(body_read)) {}

  std::string Message() const override;
  std::vector<errs::Error> Unwrap() const override;

  FailureKind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  // Whether the reply's headers had arrived: the failure then happened
  // while the body was read.
  bool response_started() const { return response_started_; }
  // For a failure while the body was read: the reply's status, and the
  // part of the body read before it (at most kMaxBodyReadKept bytes).
  int status() const { return status_; }
  const std::string& body_read() const { return body_read_; }
  static constexpr size_t kMaxBodyReadKept = 4096;
  bool Timeout() const { return kind_ == FailureKind::kTimeout; }

 private:
  FailureKind kind_;
  std::string method_;
  std::string url_;
  std::string reason_;
  errs::Error cause_;
  bool response_started_;
  int status_;
  std::string body_read_;
};

// Classifiers over an error chain.
bool IsTimeout(const errs::Error& err);
bool IsConnectionReset(const errs::Error& err);
bool IsUnexpectedEOF(const errs::Error& err);
bool IsResponseTooLarge(const errs::Error& err);
// Whether the transport failed while reading the reply body (after the
// headers arrived).
bool IsBodyReadFailure(const errs::Error& err);

// Sends one request and returns its reply. Implementations are safe for
// concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual errs::Result<Response> RoundTrip(const ctx::Context& context,
                                           const Request& request) = 0;
  // Closes connections kept for reuse that no exchange is using.
  virtual void CloseIdleConnections() {}
};

// A Transport made from a function (tests, decorators).
class FuncTransport final : public Transport {
 public:
  using Func = std::function<errs::Result<Response>(const ctx::Context&, const Request&)>;
  explicit FuncTransport(Func func) : func_(std::move(func)) {}
  errs::Result<Response> RoundTrip(const ctx::Context& context, const Request& request) override {
    return func_(context, request);
  }

 private:
  Func func_;
};

// A Client sends through a Transport, optionally under a whole-request time
// limit. Copies share the transport; safe for concurrent use.
class Client {
 public:
  // timeout 0 means no limit beyond the caller's context.
  explicit Client(std::shared_ptr<Transport> transport,
                  std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

  // Sends the request. When the client's own time limit ends the exchange,
  // the error is a timeout TransportError (the caller's context is not done).
  errs::Result<Response> Do(const ctx::Context& context, const Request& request) const;
  errs::Result<Response> Get(const ctx::Context& context, std::string url,
                             Headers headers = {}) const;
  errs::Result<Response> Post(const ctx::Context& context, std::string url,
                              std::string content_type, std::string body,
                              Headers headers = {}) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  void CloseIdleConnections() const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

// The text form of a status: "404 Not Found" style reason phrases.
std::string_view StatusText(int status);

// Whether a status sends the client on to its Location: 301, 302, 303,
// 307 or 308.
bool IsRedirectStatus(int status);

// Parses an HTTP date in IMF-fixdate, the obsolete RFC 850 form or the
// asctime form, in that order.
errs::Result<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);

}  // namespace httpclient
