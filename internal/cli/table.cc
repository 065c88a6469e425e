/*
 * Measures text in terminal columns instead of bytes and pads table cells by that measure, so rows
 * mixing Chinese and Latin text line up. Render passes over the rows twice: first to find the
 * widest cell of each column, then to pad to it.
 */
#include "internal/cli/table.h"

#include <algorithm>

#include "internal/text/text.h"

namespace cli {
namespace {

bool Wide(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const auto& range : kWide) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

}  // namespace

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    auto rune = text::DecodeRune(s, pos);
    if (!rune) {
      // A byte that does not decode counts as one column and is stepped over, so the loop still
      // ends.
      ++width;
      ++pos;
      continue;
    }
    width += Wide(rune->value) ? 2 : 1;
    pos += rune->size;
  }
  return width;
}

// "域名" is 6 bytes but 4 columns, so a width of 6 adds 2 blanks. Longer text is not cut.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t w = DisplayWidth(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

std::string Table::Render() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i + 1 < row.size()) {
        line += PadRight(row[i], widths[i] + 2);
      } else {
        line += row[i];
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace cli
