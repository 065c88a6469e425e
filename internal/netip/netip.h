// IP addresses: parsing of IPv4, IPv6, IPv4-mapped and zoned forms, the
// RFC 5952 text form, classification and prefixes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace netip {

class Addr {
 public:
  // The zero Addr is invalid (no address).
  Addr() = default;
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(std::array<uint8_t, 16> b);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped address; otherwise unchanged.
  Addr Unmap() const;
  // The address without its zone / with the given zone (IPv6 only).
  Addr WithoutZone() const;
  Addr WithZone(std::string zone) const;
  const std::string& Zone() const { return zone_; }
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  std::array<uint8_t, 4> As4() const;
  const std::array<uint8_t, 16>& As16() const { return bytes_; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  // 10/8, 172.16/12, 192.168/16 and fc00::/7.
  bool IsPrivate() const;
  // Valid and none of unspecified, loopback, multicast, link-local unicast
  // or the IPv4 limited broadcast address.
  bool IsGlobalUnicast() const;

  // RFC 5952 text; IPv4 in dotted decimal; IPv4-mapped as "::ffff:a.b.c.d";
  // the zone after "%". An invalid address gives "invalid IP".
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  int family_ = 0;                  // 0, 4 or 6
  std::array<uint8_t, 16> bytes_{};  // IPv4 as ::ffff:a.b.c.d
  std::string zone_;
};

// Parses "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0". IPv4
// parts must be decimal without leading zeros.
errs::Result<Addr> ParseAddr(std::string_view s);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // Whether ip (of the same family, zone ignored) lies inside the prefix.
  bool Contains(const Addr& ip) const;
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  std::string String() const;

 private:
  Addr addr_;
  int bits_ = -1;
};

errs::Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace netip
