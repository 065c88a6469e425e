// An HTTP transport decorator that, when the log is at debug level, writes
// one record before and one after every outbound request, with secrets in
// the URL (query members, user information) and in the body masked.
// Request headers are never logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/logging/logging.h"

namespace logging::httpdebug {

// The most body bytes that a request record looks at.
inline constexpr size_t kMaxBodyBytes = 65536;

class DebugRoundTripper final : public httpclient::Transport {
 public:
  // log may be no logger, which turns tracing off.
  DebugRoundTripper(std::shared_ptr<httpclient::Transport> base, Logger log)
      : base_(std::move(base)), log_(std::move(log)) {}

  // Sends through the wrapped transport and returns its reply or error
  // unchanged, whatever happens to the records.
  errs::Result<httpclient::Response> RoundTrip(const ctx::Context& context,
                                               const httpclient::Request& request) override;
  void CloseIdleConnections() override;

 private:
  std::shared_ptr<httpclient::Transport> base_;
  Logger log_;
};

std::shared_ptr<DebugRoundTripper> NewDebugRoundTripper(
    std::shared_ptr<httpclient::Transport> base, Logger log);

// Whether a query or form member name is secret: it contains one of the
// log's secret key fragments or "apikey", without regard to case.
bool IsSecretParam(std::string_view name);

// The URL without user information and with secret query members masked;
// the query is written again sorted by name.
std::string RedactedURL(std::string_view url);
// Query members with secret ones masked, encoded sorted by name.
std::string RedactQuery(const httpclient::QueryValues& values);
// The loggable form of a request body: a URL-encoded form re-encoded with
// secret members masked; JSON with the values of secret members masked at
// any depth; other text with quoted secret pairs masked. Blank gives "".
std::string RedactFormBody(std::string_view body);

}  // namespace logging::httpdebug
