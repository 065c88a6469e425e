// The libcurl Transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"

namespace httpclient {

// Where requests go through.
struct ProxyConfig {
  enum class Mode {
    kNone,         // connect directly
    kURL,          // the proxy at url
    kEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY of the environment
  };
  Mode mode = Mode::kNone;
  // Mode kURL: "http://", "https://", "socks5://" or "socks5h://" address,
  // optionally with user information.
  std::string url;
  // Mode kEnvironment: the environment to read; null reads the process
  // environment. Read for every request.
  std::shared_ptr<const env::Env> environment;
  // Requests to a loopback host (localhost, *.localhost, 127.0.0.0/8, ::1)
  // never use a proxy.
  bool bypass_loopback = true;

  static ProxyConfig None() { return ProxyConfig{}; }
  static ProxyConfig FromURL(std::string url) {
    ProxyConfig c;
    c.mode = Mode::kURL;
    c.url = std::move(url);
    return c;
  }
  static ProxyConfig FromEnvironment(std::shared_ptr<const env::Env> environment = nullptr) {
    ProxyConfig c;
    c.mode = Mode::kEnvironment;
    c.environment = std::move(environment);
    return c;
  }
};

enum class IPFamily { kAny, kV4, kV6 };

struct CurlTransportOptions {
  ProxyConfig proxy;
  // Bound on connection set-up: TCP connect, proxy handshake and TLS
  // handshake together. 0 leaves libcurl's default.
  std::chrono::milliseconds connect_timeout{10000};
  // Bound on the wait for the reply's headers once the connection is up
  // and the request is on its way. 0: no bound.
  std::chrono::milliseconds response_header_timeout{0};
  // TCP keep-alive probe period; 0 turns keep-alive probes off.
  std::chrono::seconds tcp_keepalive{30};
  // Redirects followed; 0 never follows (a 3xx is the reply).
  int max_redirects = 0;
  // Default cap on reply bodies in bytes (Request::max_response_bytes
  // overrides it); 0: no cap.
  int64_t max_response_bytes = 0;
  // Connections of at most this many idle exchange handles are kept.
  size_t max_idle_handles = 8;
  // Address family of the connections.
  IPFamily ip_family = IPFamily::kAny;
  // With ip_family set: a request that goes through a proxy whose host is a
  // loopback address or "localhost" (any letter case) reaches that proxy
  // over either family, so a proxy on the local machine stays reachable.
  bool any_family_for_loopback_proxy = false;
  // Sent when the request carries no User-Agent.
  std::string user_agent = "quorel";
};

// Sends requests with libcurl. Connections are kept for reuse in a small
// pool of exchange handles; TLS peer and host-name verification are always
// on. A cancelled context or a passed deadline ends the exchange at once.
class CurlTransport final : public Transport {
 public:
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  errs::Result<Response> RoundTrip(const ctx::Context& context, const Request& request) override;
  void CloseIdleConnections() override;

  const CurlTransportOptions& options() const;

  struct Impl;

 private:
  explicit CurlTransport(std::unique_ptr<Impl> impl);
  friend errs::Result<std::shared_ptr<CurlTransport>> NewCurlTransport(CurlTransportOptions);
  std::unique_ptr<Impl> impl_;
};

// A transport with the given options; fails on an unusable proxy address or
// when libcurl cannot be initialised.
errs::Result<std::shared_ptr<CurlTransport>> NewCurlTransport(CurlTransportOptions options = {});

// Checks a proxy address: scheme http, https, socks5 or socks5h and a host.
errs::Status ValidateProxyURL(std::string_view url);

// Whether host (a host name or IP literal without port or brackets) is a
// loopback host: "localhost", "*.localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace httpclient
