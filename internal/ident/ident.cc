#include "internal/ident/ident.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ident {

errs::Status SecureRandom::Fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Newf("read secure random: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

errs::Status FakeRandom::Fill(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  for (uint8_t& b : out) {
    // splitmix64 step per byte: deterministic and well spread.
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    b = static_cast<uint8_t>(z ^ (z >> 31));
  }
  return {};
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

errs::Result<std::string> NewID(Random& random) {
  std::array<uint8_t, 16> bytes{};
  if (auto st = random.Fill(bytes); !st) return errs::Fail(errs::Wrap(st.error(), "generate id"));
  return HexEncode(bytes);
}

bool IsID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace ident
