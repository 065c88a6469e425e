// Aligned tables for people at a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Columns a terminal uses for s: East Asian wide and full-width characters
// take two, others one.
size_t DisplayWidth(std::string_view s);

// s followed by blanks up to width columns (at least nothing).
std::string PadRight(std::string_view s, size_t width);

// A header row and item rows. Every column but the last is as wide as its
// widest cell plus two blanks.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : rows_{std::move(header)} {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool Empty() const { return rows_.size() <= 1; }
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace cli
