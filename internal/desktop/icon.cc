// The application icon, drawn in code: a blue rounded square with a white
// "Q". The ICO holds 16, 32 and 48-pixel 32-bit bitmaps and a 256-pixel
// PNG; the PNG is stored uncompressed.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/desktop/desktop.h"

namespace desktop {

namespace {

// Colour and alpha are separate: r, g and b are averaged over the covered samples alone, and a
// carries the coverage.
struct RGBA {
  uint8_t r, g, b, a;
};

// Coverage of the shapes at a point of the unit square.
double DistanceToSegment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // Projects the point onto the line as a fraction of the way from a to b; the squared length is
  // the divisor, so a and b must differ.
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  // Clamping makes a point past an end measure to that end, which gives the stroke round caps.
  t = std::fmax(0.0, std::fmin(1.0, t));
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool InRoundedSquare(double x, double y) {
  constexpr double kInset = 0.04, kRadius = 0.22;
  const double lo = kInset + kRadius, hi = 1 - kInset - kRadius;
  // Clamps the point to the inner square 0.26..0.74 and measures back to it. (0.5, 0.05) is 0.21
  // away and inside; the corner point (0.06, 0.06) is about 0.28 away and outside.
  const double cx = std::fmax(lo, std::fmin(hi, x)), cy = std::fmax(lo, std::fmin(hi, y));
  return std::hypot(x - cx, y - cy) <= kRadius;
}

bool InLetter(double x, double y) {
  constexpr double kStroke = 0.09;
  // Distance from a circle of radius 0.24, so the ring spans radii 0.195 to 0.285; the segment
  // below is the tail.
  const double ring = std::fabs(std::hypot(x - 0.48, y - 0.48) - 0.24);
  return ring <= kStroke / 2 || DistanceToSegment(x, y, 0.56, 0.56, 0.76, 0.76) <= kStroke / 2;
}

// 4 x 4 samples per pixel.
RGBA Pixel(int px, int py, int size) {
  int square = 0, letter = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel. Dividing by size maps them to
      // the unit square, so one geometry serves each icon size.
      const double x = (px + (sx + 0.5) / 4) / size, y = (py + (sy + 0.5) / 4) / size;
      if (!InRoundedSquare(x, y)) continue;
      ++square;
      if (InLetter(x, y)) ++letter;
    }
  }
  // Also keeps the division by square below from dividing by zero.
  if (square == 0) return {0, 0, 0, 0};
  // Blue #2563eb mixed with white by the letter's share of the covered part.
  const double w = static_cast<double>(letter) / square;
  // With 8 samples covered and 2 of them in the letter, w is 0.25: red goes from 37 to 91.5,
  // rounded to 92, and alpha is 127.5, rounded to 128.
  auto mix = [w](int c) { return static_cast<uint8_t>(std::lround(c + (255 - c) * w)); };
  return {mix(0x25), mix(0x63), mix(0xeb), static_cast<uint8_t>(std::lround(255.0 * square / 16))};
}

// Low byte first, as ICO and bitmap headers need; bits above 16 are dropped.
void PutU16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void PutU32(std::string& out, uint32_t v) {
  PutU16(out, v & 0xffff);
  PutU16(out, v >> 16);
}
// High byte first, for PNG fields and the zlib checksum.
void PutU32BE(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char ch : data) {
    crc ^= ch;
    // The subtraction turns the low bit into a mask of all ones or all zeros, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

// The length counts the data alone, while the CRC covers the type and the data.
void PutChunk(std::string& png, std::string_view type, const std::string& data) {
  PutU32BE(png, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  PutU32BE(png, Crc32(body));
}

// The image as a bottom-up BGRA bitmap with its (empty) AND mask, headed
// by its BITMAPINFOHEADER, as an ICO holds it.
std::string IconBitmap(int size) {
  std::string out;
  // One bit per pixel, rows padded to 4 bytes: 4 bytes for size 16, 8 for size 48.
  const uint32_t mask_row = static_cast<uint32_t>((size + 31) / 32 * 4);
  PutU32(out, 40);
  PutU32(out, static_cast<uint32_t>(size));
  // The height is doubled because it counts the colour rows and the mask rows together.
  PutU32(out, static_cast<uint32_t>(size * 2));
  PutU16(out, 1);
  PutU16(out, 32);
  PutU32(out, 0);
  PutU32(out, static_cast<uint32_t>(size * size * 4) + mask_row * static_cast<uint32_t>(size));
  for (int i = 0; i < 4; ++i) PutU32(out, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const RGBA p = Pixel(x, y, size);
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.a);
    }
  }
  // A zero mask hides no pixel, which leaves transparency to the alpha bytes.
  out.append(mask_row * static_cast<size_t>(size), '\0');
  return out;
}

}  // namespace

std::string AppIconPNG(int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < size; ++x) {
      const RGBA p = Pixel(x, y, size);
      raw += static_cast<char>(p.r);
      raw += static_cast<char>(p.g);
      raw += static_cast<char>(p.b);
      raw += static_cast<char>(p.a);
    }
  }
  // A zlib stream of stored blocks.
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size();) {
    // A stored block's length field has 16 bits. Size 256 gives 262400 raw bytes: four full blocks
    // and a last one of 260.
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    // The value 1 marks the final block; the length and its complement follow.
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    PutU16(z, static_cast<uint32_t>(n));
    PutU16(z, static_cast<uint32_t>(~n & 0xffff));
    z.append(raw, at, n);
    at += n;
  }
  // Adler-32 over the unpacked bytes, not over the block headers in z.
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  PutU32BE(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutU32BE(ihdr, static_cast<uint32_t>(size));
  PutU32BE(ihdr, static_cast<uint32_t>(size));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  PutChunk(png, "IHDR", ihdr);
  PutChunk(png, "IDAT", z);
  PutChunk(png, "IEND", "");
  return png;
}

// The caller passes a 256-pixel PNG; its bytes go in as they are, under the fixed 256 entry.
std::string AppIconICO(std::string_view png256) {
  const std::array<std::string, 4> images = {IconBitmap(16), IconBitmap(32), IconBitmap(48),
                                             std::string(png256)};
  const std::array<int, 4> sizes = {16, 32, 48, 256};
  std::string out;
  PutU16(out, 0);
  PutU16(out, 1);
  PutU16(out, static_cast<uint32_t>(images.size()));
  // Image data starts after the 6-byte header and four 16-byte entries, at 70. The 16-pixel bitmap
  // takes 40 + 1024 + 64 = 1128 bytes, so the second image starts at 1198.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // The field is one byte wide, and 0 stands for 256.
    const uint8_t edge = sizes[i] >= 256 ? 0 : static_cast<uint8_t>(sizes[i]);
    out += static_cast<char>(edge);
    out += static_cast<char>(edge);
    out += '\0';
    out += '\0';
    PutU16(out, 1);
    PutU16(out, 32);
    PutU32(out, static_cast<uint32_t>(images[i].size()));
    PutU32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  // Must keep the order in which the offsets were summed.
  for (const auto& image : images) out += image;
  return out;
}

}  // namespace desktop
