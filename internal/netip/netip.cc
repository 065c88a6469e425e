/*
 * Turns address and prefix text into values, classifies and compares them, and prints them back in
 * canonical form. ParseAddr picks the IPv4 or IPv6 parser by whether the text holds a colon, and
 * ParsePrefix builds on ParseAddr. An address is kept as sixteen bytes with IPv4 in the last four,
 * so the prefix code serves both families with one loop and a different start offset. The family
 * field alone tells a plain IPv4 address from its mapped IPv6 twin.
 */
#include "internal/netip/netip.h"

#include <fmt/format.h>

namespace netip {
namespace {

// Four parts must use up the whole text: anything left over, even a blank, fails the final length
// check. On failure out may be partly written, so callers must ignore it.
bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked after each digit, so value never passes 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zero
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the groups from the left as if there were no "::", noting in ellipsis the byte offset
// where it stood (-1 for none), and moves the tail to the right end afterwards.
bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;
  int n = 0;  // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    // A group of up to four hex digits, or an IPv4 tail.
    size_t start = i;
    int value = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      value = value * 16 + HexValue(s[i]);
      ++i;
      if (i - start > 4) return false;
    }
    if (i == start) return false;
    // The digits just scanned as hex were the first IPv4 part, so ParseV4 reads again from start.
    // The tail must end the text and fill four bytes; without "::" exactly twelve bytes must come
    // before it.
    if (i < s.size() && s[i] == '.') {
      if (ellipsis < 0 && n != 12) return false;
      if (n + 4 > 16) return false;
      std::array<uint8_t, 4> v4{};
      if (!ParseV4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[n++] = v4[k];
      i = s.size();
      break;
    }
    if (n + 2 > 16) return false;
    out[n++] = static_cast<uint8_t>(value >> 8);
    out[n++] = static_cast<uint8_t>(value & 0xFF);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second colon makes this the "::". Only one is allowed, since two would leave the length of
    // each gap undecided. Unlike a single colon, it may end the text.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - n;
    // For "2001:db8::1", n is 6 and ellipsis is 4, so shift is 10: bytes 4 and 5 move to 14 and
    // 15, then bytes 4 to 13 are zeroed. The copy runs from the end because source and target can
    // overlap.
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  a.family_ = 4;
  // Bytes 0 to 9 are already zero by default, so these two complete the ::ffff: prefix.
  a.bytes_[10] = 0xFF;
  a.bytes_[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.bytes_[12 + i] = b[i];
  return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  Addr a;
  a.family_ = 6;
  a.bytes_ = b;
  return a;
}

bool Addr::Is4In6() const {
  // A plain IPv4 address holds the same bytes, so only the family test keeps it out.
  if (family_ != 6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  // From4 starts from a fresh Addr, so a zone on the mapped address is dropped.
  return From4(As4());
}

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

// Returns the last four bytes whatever the family, so the result is meaningful only for IPv4 and
// IPv4-mapped addresses.
std::array<uint8_t, 4> Addr::As4() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

bool Addr::IsUnspecified() const {
  if (family_ == 4) return As4() == std::array<uint8_t, 4>{0, 0, 0, 0};
  if (family_ == 6) return bytes_ == std::array<uint8_t, 16>{};
  return false;
}

bool Addr::IsLoopback() const {
  if (family_ == 4) return bytes_[12] == 127;
  if (family_ == 6) {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    return bytes_ == one;
  }
  return false;
}

bool Addr::IsMulticast() const {
  if (family_ == 4) return (bytes_[12] & 0xF0) == 0xE0;
  if (family_ == 6) return bytes_[0] == 0xFF;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  if (family_ == 4) return bytes_[12] == 169 && bytes_[13] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match, which is fe80::/10.
  if (family_ == 6) return bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
  return false;
}

bool Addr::IsPrivate() const {
  if (family_ == 4) {
    uint8_t a = bytes_[12], b = bytes_[13];
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
  }
  if (family_ == 6) return (bytes_[0] & 0xFE) == 0xFC;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  // The tests below are negated and all give false for an invalid address, so without this check
  // it would pass.
  if (!IsValid()) return false;
  if (family_ == 4 && As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string Addr::String() const {
  if (family_ == 0) return "invalid IP";
  if (family_ == 4) {
    return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
    // Longest run of two or more zero groups; the first one on a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_len && j - i >= 2) {
        best_start = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best_start) {
        out += "::";
        // Stops on the last group of the run, as the loop's own ++i steps past it. With groups 4
        // to 6 zero, i goes from 4 to 6 and the next pass prints group 7.
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[i]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

// Invalid addresses sort first, then IPv4, then IPv6. The members compared are those of the
// defaulted ==, so both agree on equality.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

errs::Result<Addr> ParseAddr(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return errs::Fail(errs::Newf("ParseAddr(\"{}\"): {}", std::string(s), why));
  };
  if (s.empty()) return bad("unable to parse IP");
  if (s.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4{};
    if (!ParseV4(s, v4)) return bad("unable to parse IP");
    return Addr::From4(v4);
  }
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    if (zone.empty()) return bad("zone must be a non-empty string");
    s = s.substr(0, pct);
  }
  std::array<uint8_t, 16> v6{};
  if (!ParseV6(s, v6)) return bad("unable to parse IP");
  Addr a = Addr::From16(v6);
  if (!zone.empty()) a = a.WithZone(std::string(zone));
  return a;
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  if (family_ == 6) a.zone_ = std::move(zone);
  return a;
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4()) return false;
  const auto& a = addr_.As16();
  const auto& b = ip.As16();
  int offset = addr_.Is4() ? 12 : 0;
  int bits = bits_;
  for (int i = offset; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> bytes = addr_.As16();
  int offset = addr_.Is4() ? 12 : 0;
  int bits = bits_;
  // bits may go negative here: bytes wholly inside the prefix stay, the one it cuts through is
  // masked, and the rest become zero. Rebuilding through From4 or From16 also drops any zone.
  for (int i = offset; i < 16; ++i, bits -= 8) {
    if (bits >= 8) continue;
    bytes[i] = bits <= 0 ? 0 : static_cast<uint8_t>(bytes[i] & (0xFF << (8 - bits)));
  }
  if (addr_.Is4()) return Prefix(Addr::From4({bytes[12], bytes[13], bytes[14], bytes[15]}), bits_);
  return Prefix(Addr::From16(bytes), bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

errs::Result<Prefix> ParsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  auto bad = [&](std::string_view why) {
    return errs::Fail(errs::Newf("netip.ParsePrefix(\"{}\"): {}", std::string(s), why));
  };
  if (slash == std::string_view::npos) return bad("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return errs::Fail(addr.error());
  if (!addr->Zone().empty()) return bad("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = s.substr(slash + 1);
  // Three digits are enough for 128, and the limit keeps bits at 999 or less, so it cannot
  // overflow.
  if (bits_text.empty() || bits_text.size() > 3) return bad("bad bits after slash");
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return bad("bad bits after slash");
    bits = bits * 10 + (c - '0');
  }
  if (bits_text.size() > 1 && bits_text[0] == '0') return bad("bad bits after slash");
  if (bits > addr->BitLen()) return bad("prefix length out of range");
  return Prefix(*addr, bits);
}

}  // namespace netip
