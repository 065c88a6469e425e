// Text helpers shared by every package: UTF-8 handling, Unicode white space,
// lower-casing and the quoted form of values used in messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Decodes one UTF-8 sequence at s[pos]. Returns the code point and its
// length, or nullopt (length 1 is then the bad byte) for invalid input.
struct Rune {
  char32_t value;
  size_t size;
};
std::optional<Rune> DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Replaces every run of bytes that is not valid UTF-8 with replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
// Whether s holds Unicode white space anywhere.
bool HasSpace(std::string_view s);
// Whether s holds an ASCII control character: a byte below 0x20 (tab and
// line breaks included) or DEL (0x7F).
bool HasControl(std::string_view s);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> Fields(std::string_view s);

// Lower-cases with Unicode simple case mapping for the common scripts
// (Latin, Greek, Cyrillic, Armenian, full-width Latin and the special
// letters whose lower case is ASCII, such as U+212A KELVIN SIGN and
// U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE). Invalid bytes are kept.
std::string ToLower(std::string_view s);
char32_t ToLowerRune(char32_t r);
std::string AsciiToLower(std::string_view s);
// Equality with only ASCII letters folded (protocol tokens such as header
// names and DNS names); never allocates.
inline bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
std::string AsciiToUpper(std::string_view s);
// Case-insensitive comparison under simple case folding (ToLower of both).
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

// Whether r is printable: letters, marks, numbers, punctuation, symbols and
// the ASCII space; not control, format, separator or private-use runes.
bool IsPrint(char32_t r);

// The double-quoted form of s with backslash escapes for the quote, the
// backslash and non-printable characters; printable non-ASCII characters
// stay as they are; invalid bytes become \xNN.
std::string Quote(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Cuts s to its longest beginning of at most max_bytes that ends on a
// character boundary.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

}  // namespace text
