#include "internal/provider/adapterutil/paging.h"

#include <algorithm>

namespace provider::adapterutil {

bool PageGuard::Admit(std::string_view key) {
  if (!seen_.emplace(key).second) return false;
  ++admitted_in_page_;
  return true;
}

bool PageGuard::EndPage(size_t entries) {
  const bool brought_something = entries == 0 || admitted_in_page_ > 0;
  admitted_in_page_ = 0;
  ++pages_;
  longest_page_ = std::max(longest_page_, static_cast<int64_t>(entries));
  return brought_something;
}

bool PageGuard::MayFetchAnother(int64_t total, int64_t page_size) const {
  if (total <= 0 || page_size <= 0) return true;
  if (longest_page_ > 0) page_size = std::min(page_size, longest_page_);
  const int64_t pages_needed = (total - 1) / page_size + 1;
  return pages_ < pages_needed;
}

std::string RecordKey(const Record& record) {
  if (!record.id.empty()) return record.id;
  // A NUL cannot stand in a provider ID, so these keys never meet one.
  std::string key(1, '\0');
  key += record.type;
  key += '\0';
  key += record.name;
  key += '\0';
  key += record.value;
  return key;
}

}  // namespace provider::adapterutil
