// The guard of the adapters' paged listings: no record is listed twice, a
// page that brings nothing new ends the listing as an invalid reply, and so
// does a page beyond what the reported total allows. A server that serves
// one page again and again therefore costs two requests, not a thousand
// copies of the same records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/provider/provider.h"

namespace provider::adapterutil {

class PageGuard {
 public:
  // Whether the record with this key (its provider ID, see RecordKey) is
  // new to the listing; remembers it. A record whose key was listed before
  // is to be left out.
  bool Admit(std::string_view key);

  // Ends the page just read, which held `entries` records. False when it
  // held some but none was new: the server answered a page already read.
  bool EndPage(size_t entries);

  // Pages ended so far.
  int64_t pages() const { return pages_; }

  // Whether a listing numbered by pages of page_size may ask for one more:
  // false once as many pages were read as a total above 0 fills. A server
  // that answers shorter pages than asked for pages by the longest it
  // answered. (A total of 0 or less bounds nothing.)
  bool MayFetchAnother(int64_t total, int64_t page_size) const;

 private:
  std::set<std::string, std::less<>> seen_;
  size_t admitted_in_page_ = 0;
  int64_t pages_ = 0;
  int64_t longest_page_ = 0;
};

// The key under which a record is remembered: its ID, or, for a record
// without one, its type, name and value.
std::string RecordKey(const Record& record);

}  // namespace provider::adapterutil
