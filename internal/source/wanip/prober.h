// The WAN address prober: asks what-is-my-address services over HTTP(S)
// for the machine's public IPv4 and IPv6 addresses, both families at once.
//
// A family on the built-in endpoints races all of them and takes the first
// good answer; a family with a user list tries its URLs one after another.
// Answers are read leniently (a bare address, JSON members, "ip=" lines, an
// IPv4 address inside a text page) and must pass a public-address test.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/netip/netip.h"
#include "internal/source/wanip/config.h"

namespace source::wanip {

// Answer bodies are read up to this many bytes.
inline constexpr size_t kMaxAnswerBytes = 65536;
// Bodies of failed replies are kept up to this many bytes for diagnostics.
inline constexpr size_t kMaxErrorBodyBytes = 4096;
// Each endpoint of a race gets this long when the caller sets no deadline.
inline constexpr std::chrono::seconds kEndpointTimeout{6};
// Whole-request limit of the client used when the caller gives none.
inline constexpr std::chrono::seconds kDefaultClientTimeout{15};
// How long the other family may still answer once one family succeeded
// (both families on the built-in endpoints).
inline constexpr std::chrono::milliseconds kSecondaryWait{2500};
// Redirects followed per request.
inline constexpr int kMaxRedirects = 4;
inline constexpr std::string_view kAcceptHeader = "text/plain, application/json, */*;q=0.8";
// The upstream service name of probe errors.
inline constexpr std::string_view kUpstreamService = "wan-ip";

enum class AddressFamily { kIPv4, kIPv6 };

// The addresses one probe found; an absent address is the zero Addr.
struct Snapshot {
  netip::Addr ipv4;
  netip::Addr ipv6;

  bool HasAddress() const { return ipv4.IsValid() || ipv6.IsValid(); }
};

// The built-in endpoint lists (11 IPv4 and 8 IPv6 HTTPS URLs).
const std::vector<std::string>& BuiltinIPv4Endpoints();
const std::vector<std::string>& BuiltinIPv6Endpoints();

// Replacements for the built-in lists and timings (tests point them at
// local servers and shorten the waits).
struct ProberOptions {
  std::optional<std::vector<std::string>> builtin_ipv4;
  std::optional<std::vector<std::string>> builtin_ipv6;
  std::optional<std::chrono::nanoseconds> secondary_wait;
  std::optional<std::chrono::nanoseconds> endpoint_timeout;
};

class Prober;

// A prober for the settings, normalised here (settings errors wrap
// ErrInvalidConfig()). Without a client, one with a 15-second request limit
// is used. A client on a libcurl transport is copied once per family with
// the copy bound to that family's connections; any other transport (a
// logging decorator, a test double) is used as it is, without binding.
errs::Result<Prober> New(std::optional<httpclient::Client> client, const Config& config,
                         ProberOptions options = {});

// Read-only after New; several probes may run at once.
class Prober {
 public:
  // Probes the enabled families. There is no error whenever one address was
  // found; the address of a failed or disabled family is absent. A caller
  // that cancels before any answer gets the context's own error.
  errs::Result<Snapshot> Probe(const ctx::Context& context) const;

  const Config& config() const { return config_; }

 private:
  friend errs::Result<Prober> New(std::optional<httpclient::Client>, const Config&,
                                  ProberOptions);
  Prober() = default;

  Config config_;
  std::optional<httpclient::Client> ipv4_client_;
  std::optional<httpclient::Client> ipv6_client_;
  std::vector<std::string> builtin_ipv4_;
  std::vector<std::string> builtin_ipv6_;
  std::chrono::nanoseconds secondary_wait_{kSecondaryWait};
  std::chrono::nanoseconds endpoint_timeout_{kEndpointTimeout};
};

// The address an answer body gives for the family, if any.
std::optional<netip::Addr> ParseAnswer(std::string_view body, AddressFamily family);

// Valid and none of unspecified, loopback, multicast, link-local or the
// IPv4 broadcast address.
bool IsGlobalUnicastAddr(const netip::Addr& addr);
// Global unicast and, in addition, not private (10/8, 172.16/12,
// 192.168/16, fc00::/7), not shared address space (100.64/10) and not the
// benchmarking range (198.18/15).
bool IsPublicWANAddr(const netip::Addr& addr);

}  // namespace source::wanip
