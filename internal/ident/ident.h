// Identifiers: 16 bytes from the secure random source as 32 lower-case
// hexadecimal characters.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "internal/errs/errs.h"

namespace ident {

// A source of random bytes.
class Random {
 public:
  virtual ~Random() = default;
  virtual errs::Status Fill(std::span<uint8_t> out) = 0;
};

// The operating system's secure random source.
class SecureRandom final : public Random {
 public:
  errs::Status Fill(std::span<uint8_t> out) override;
};

// Deterministic bytes for tests: a counter-based sequence from a seed.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(uint64_t seed = 1) : state_(seed) {}
  errs::Status Fill(std::span<uint8_t> out) override;

 private:
  std::mutex mu_;
  uint64_t state_;
};

// A fresh 32-hex identifier.
errs::Result<std::string> NewID(Random& random);
// Lower-case hexadecimal of bytes.
std::string HexEncode(std::span<const uint8_t> bytes);
// Whether s is exactly 32 lower-case hexadecimal characters.
bool IsID(std::string_view s);

}  // namespace ident
