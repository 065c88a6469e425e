#include "internal/provider/adapterutil/paging.h"

#include <gtest/gtest.h>

namespace provider::adapterutil {
namespace {

TEST(PageGuardTest, AdmitsEachKeyOnceAndRefusesAPageWithNothingNew) {
  struct Page {
    std::vector<std::string> keys;
    std::vector<std::string> admitted;
    bool ok;
  };
  const std::vector<Page> pages = {
      {{"1", "2", "2"}, {"1", "2"}, true},  // a key repeated inside a page
      {{"2", "3"}, {"3"}, true},            // some new: the page counts
      {{}, {}, true},                       // an empty page is no fault
      {{"1", "3"}, {}, false},              // a page already read
      {{"4"}, {"4"}, true},
  };
  PageGuard guard;
  for (size_t i = 0; i < pages.size(); ++i) {
    std::vector<std::string> admitted;
    for (const std::string& key : pages[i].keys) {
      if (guard.Admit(key)) admitted.push_back(key);
    }
    EXPECT_EQ(admitted, pages[i].admitted) << i;
    EXPECT_EQ(guard.EndPage(pages[i].keys.size()), pages[i].ok) << i;
    EXPECT_EQ(guard.pages(), static_cast<int64_t>(i + 1));
  }
}

TEST(PageGuardTest, TotalsBoundThePages) {
  struct Case {
    int pages_read;
    size_t entries;  // records on each page read
    int64_t total;
    int64_t page_size;
    bool another;
  };
  const std::vector<Case> cases = {
      {0, 0, 250, 100, true},  {2, 100, 250, 100, true}, {3, 100, 250, 100, false},
      {1, 100, 100, 100, false}, {1, 100, 101, 100, true}, {5, 1, 0, 100, true},
      {5, 1, -1, 100, true},   {1, 1, 1, 500, false},    {0, 0, 1, 500, true},
      {7, 1, 10, 0, true},
      // A server that answers shorter pages than asked for.
      {1, 10, 25, 500, true},  {2, 10, 25, 500, true},   {3, 10, 25, 500, false},
      // Empty pages say nothing of the server's page size.
      {1, 0, 250, 100, true},
  };
  for (const Case& c : cases) {
    PageGuard guard;
    int key = 0;
    for (int i = 0; i < c.pages_read; ++i) {
      for (size_t j = 0; j < c.entries; ++j) guard.Admit(std::to_string(key++));
      guard.EndPage(c.entries);
    }
    EXPECT_EQ(guard.MayFetchAnother(c.total, c.page_size), c.another)
        << c.pages_read << " x " << c.entries << " " << c.total << " " << c.page_size;
  }
}

TEST(PageGuardTest, RecordsWithoutIDsAreKeyedByContent) {
  Record a{"", "a.zone.test", "A", "192.0.2.1", 0, ""};
  Record b = a;
  b.value = "192.0.2.2";
  EXPECT_EQ(RecordKey({"id-1", "x", "A", "v", 0, ""}), "id-1");
  EXPECT_NE(RecordKey(a), RecordKey(b));
  EXPECT_NE(RecordKey(a), "");
  PageGuard guard;
  EXPECT_TRUE(guard.Admit(RecordKey(a)));
  EXPECT_FALSE(guard.Admit(RecordKey(a)));
  EXPECT_TRUE(guard.Admit(RecordKey(b)));
}

}  // namespace
}  // namespace provider::adapterutil
