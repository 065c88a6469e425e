#include "internal/text/text.h"

#include <algorithm>
#include <array>

namespace text {

std::optional<Rune> DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return Rune{c0, 1};
  size_t left = s.size() - pos;
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return std::nullopt;
    return Rune{static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return std::nullopt;
    if (c0 == 0xE0 && b(1) < 0xA0) return std::nullopt;  // overlong
    if (c0 == 0xED && b(1) > 0x9F) return std::nullopt;  // surrogate
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return Rune{r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return std::nullopt;
    if (c0 == 0xF0 && b(1) < 0x90) return std::nullopt;
    if (c0 == 0xF4 && b(1) > 0x8F) return std::nullopt;
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                 (b(3) & 0x3F);
    return Rune{r, 4};
  }
  return std::nullopt;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (!r) return false;
    i += r->size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (!r) {
      if (!in_bad) out += replacement;
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, r->size));
    i += r->size;
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto r = DecodeRune(s, start);
    if (!r || !IsSpace(r->value)) break;
    start += r->size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    auto r = DecodeRune(s, p);
    if (!r || p + r->size != end || !IsSpace(r->value)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

bool HasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (r && IsSpace(r->value)) return true;
    i += r ? r->size : 1;
  }
  return false;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  bool have = false;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    size_t n = r ? r->size : 1;
    if (r && IsSpace(r->value)) {
      if (have) out.push_back(std::move(current));
      current.clear();
      have = false;
    } else {
      current.append(s.substr(i, n));
      have = true;
    }
    i += n;
  }
  if (have) out.push_back(std::move(current));
  return out;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) ||
      (r >= 0x14A && r <= 0x177)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) {
    return (r % 2 == 1) ? r + 1 : r;
  }
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) ||
      (r >= 0x4D0 && r <= 0x52F)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r >= 0x1E00 && r <= 0x1E95) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0x1EA0 && r <= 0x1EFF) return (r % 2 == 0) ? r + 1 : r;
  if (r == 0x2126) return 0x3C9;  // OHM SIGN
  if (r == 0x212A) return 'k';    // KELVIN SIGN
  if (r == 0x212B) return 0xE5;   // ANGSTROM SIGN
  if (r >= 0x2160 && r <= 0x216F) return r + 16;
  if (r >= 0x24B6 && r <= 0x24CF) return r + 26;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (!r) {
      out += s[i];
      ++i;
      continue;
    }
    AppendRune(out, ToLowerRune(r->value));
    i += r->size;
  }
  return out;
}

std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string AsciiToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    if (!r) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    char32_t v = r->value;
    i += r->size;
    switch (v) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(v)) {
      AppendRune(out, v);
    } else if (v < 0x20 || v == 0x7F) {
      out += "\\x";
      out += kHex[v >> 4];
      out += kHex[v & 0xF];
    } else if (v < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace text
