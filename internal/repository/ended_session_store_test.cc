/*
 * Runs the ended-session store against a test database, with fixed times in place of a clock. The
 * fixture builds a new store for each test and reads the table back through ListLive. The tests
 * cover construction, refused input, the edge of the expiry second and the trimming at the bound,
 * which is followed by Clear.
 */
#include "internal/repository/ended_session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/repository/store_test_values.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using test_values::At;
using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;

// Zero-padding gives a valid 64-character digest, and for the small non-negative numbers used here
// the text order follows the number order.
std::string Digest(int i) { return fmt::format("{:064x}", i); }

class EndedSessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has no default constructor, so the fixture holds an optional and fills it here.
    auto store = NewEndedSessionStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
  }

  std::vector<std::string> Digests() {
    // The epoch as the current time lets every row these tests store pass the expiry filter, so
    // this gives the whole table in expiry order.
    auto live = store_->ListLive(Bg(), timeutil::Time{});
    EXPECT_TRUE(live.has_value());
    std::vector<std::string> out;
    if (live) {
      for (const auto& s : *live) out.push_back(s.token_digest);
    }
    return out;
  }

  // The half second shows that comparisons work on whole seconds.
  const timeutil::Time now_ = At("2025-03-04T05:06:07.5Z");
  TestDB t_;
  std::optional<EndedSessionStore> store_;
};

TEST_F(EndedSessionStoreTest, NilHandle) {
  auto nil = NewEndedSessionStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "ended session store database must not be nil");
}

TEST_F(EndedSessionStoreTest, AddsOnceAndRefusesMalformedDigests) {
  EndedSession s{Digest(1), now_ + std::chrono::hours(1)};
  auto first = store_->Add(Bg(), s, now_, 10);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(*first);
  auto again = store_->Add(Bg(), s, now_, 10);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);

  struct Case {
    const char* name;
    std::string digest;
    size_t max;
    const char* text;
  };
  // The first digest has 63 characters; the next two have the right length but characters outside
  // 0-9 and a-f.
  const Case cases[] = {
      {"short", Digest(1).substr(1), 10, "ended session digest is invalid"},
      {"upper case", std::string(64, 'A'), 10, "ended session digest is invalid"},
      {"not hex", std::string(64, 'g'), 10, "ended session digest is invalid"},
      {"no bound", Digest(2), 0, "ended session bound must be positive"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = store_->Add(Bg(), {tc.digest, now_ + std::chrono::hours(1)}, now_, tc.max);
    ASSERT_FALSE(r.has_value());
    ExpectKinded(r.error(), "validation", tc.text);
  }
  // Only the first Add left a row; the repeat and the four refused calls wrote nothing.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM ended_sessions"), 1);
}

// A session is live during its expiry second; expired ones are dropped by
// Prune and by the next Add.
TEST_F(EndedSessionStoreTest, ExpiredSessionsArePruned) {
  const auto second = std::chrono::seconds(1);
  const timeutil::Time whole = At("2025-03-04T05:06:07Z");
  // All three calls pass 05:06:06 as the current time, so none of them prunes a row, not even the
  // first, which expires in that second.
  ASSERT_TRUE(store_->Add(Bg(), {Digest(1), whole - second}, whole - second, 10));
  ASSERT_TRUE(store_->Add(Bg(), {Digest(2), whole}, whole - second, 10));
  ASSERT_TRUE(store_->Add(Bg(), {Digest(3), whole + second}, whole - second, 10));

  auto live = store_->ListLive(Bg(), now_);  // 05:06:07.5
  ASSERT_TRUE(live.has_value());
  EXPECT_THAT(*live, ElementsAre(EndedSession{Digest(2), whole}, EndedSession{Digest(3), whole + second}));

  // At 05:06:07.5 only the row for 05:06:06 is past; the one for 05:06:07 is still in its expiry
  // second.
  auto pruned = store_->Prune(Bg(), now_);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1);
  EXPECT_THAT(Digests(), ElementsAre(Digest(2), Digest(3)));

  // The next Add drops what expired meanwhile.
  ASSERT_TRUE(store_->Add(Bg(), {Digest(4), whole + std::chrono::hours(1)}, whole + second, 10));
  // That Add ran at 05:06:08, which is past the expiry of digest 2 but still within that of digest
  // 3.
  EXPECT_THAT(Digests(), ElementsAre(Digest(3), Digest(4)));
}

// At the bound the others that expire first make room; the new session
// always stays.
TEST_F(EndedSessionStoreTest, TheBoundHolds) {
  constexpr size_t kMax = 5;
  for (int i = 0; i < 20; ++i) {
    // Later sessions expire later, except every fourth, which expires first.
    auto expiry = now_ + std::chrono::seconds(i % 4 == 3 ? 1 : 100 + i);
    auto added = store_->Add(Bg(), {Digest(i), expiry}, now_, kMax);
    ASSERT_TRUE(added.has_value()) << added.error().Message();
    EXPECT_TRUE(*added);
    EXPECT_LE(t_.Count("SELECT count(*) FROM ended_sessions"), static_cast<int64_t>(kMax));
    auto digests = Digests();
    EXPECT_NE(std::find(digests.begin(), digests.end(), Digest(i)), digests.end()) << i;
  }
  // Digest 15, which expired soonest, went when 16 came; then 17, 18 and 19 pushed out 10, 12 and
  // 13. Digest 19 leads because it expires after one second, and it stayed only because the trim
  // spares the row being added.
  EXPECT_THAT(Digests(), ElementsAre(Digest(19), Digest(14), Digest(16), Digest(17), Digest(18)));

  ASSERT_TRUE(store_->Clear(Bg()));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM ended_sessions"), 0);
}

}  // namespace
}  // namespace repository
