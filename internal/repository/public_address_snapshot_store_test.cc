#include "internal/repository/public_address_snapshot_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/repository/store_test_values.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using test_values::At;
using test_values::IP;
using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewPublicAddressSnapshotStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    store_->SetClock(clock_);
    t_.Exec("INSERT INTO sources (id, name, type) VALUES ('wan', 'wan', 'wan-ip')");
  }

  std::shared_ptr<timeutil::FakeClock> clock_ =
      std::make_shared<timeutil::FakeClock>(At("2025-03-04T05:06:07.5Z"));
  TestDB t_;
  std::optional<PublicAddressSnapshotStore> store_;
};

TEST_F(SnapshotStoreTest, NilHandle) {
  auto nil = NewPublicAddressSnapshotStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "public address snapshot store database must not be nil");
}

TEST_F(SnapshotStoreTest, RefusedSnapshotsKeepThePreviousOne) {
  PublicAddressSnapshot good{"wan", IP("203.0.113.5"), IP("2001:db8::5"), At("2025-01-01T00:00:00Z")};
  ASSERT_TRUE(store_->Upsert(Bg(), good).has_value());
  struct Case {
    const char* name;
    PublicAddressSnapshot snapshot;
    std::string text;
  };
  const Case cases[] = {
      {"no source", {"", IP("203.0.113.1"), std::nullopt, {}}, "public address snapshot is incomplete"},
      {"no address", {"wan", std::nullopt, std::nullopt, {}}, "public address snapshot is incomplete"},
      {"mapped ipv4", {"wan", IP("::ffff:203.0.113.1"), std::nullopt, {}}, "public IPv4 snapshot is invalid"},
      {"ipv6 as ipv4", {"wan", IP("2001:db8::1"), std::nullopt, {}}, "public IPv4 snapshot is invalid"},
      {"ipv4 as ipv6", {"wan", std::nullopt, IP("203.0.113.1"), {}}, "public IPv6 snapshot is invalid"},
      {"mapped ipv6", {"wan", std::nullopt, IP("::ffff:203.0.113.1"), {}}, "public IPv6 snapshot is invalid"},
  };
  for (const Case& tc : cases) {
    auto st = store_->Upsert(Bg(), tc.snapshot);
    ASSERT_FALSE(st.has_value()) << tc.name;
    ExpectKinded(st.error(), "validation", tc.text);
  }
  auto got = store_->Get(Bg(), "wan");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, good);
}

TEST_F(SnapshotStoreTest, ReplaceAndDefaults) {
  ASSERT_TRUE(store_->Upsert(Bg(), {"wan", IP("203.0.113.5"), IP("2001:db8::5"), At("2025-01-01T00:00:00Z")})
                  .has_value());
  ASSERT_TRUE(store_->Upsert(Bg(), {"wan", std::nullopt, IP("fe80::1%eth0"), {}}).has_value());
  auto got = store_->Get(Bg(), "wan");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (PublicAddressSnapshot{"wan", std::nullopt, IP("fe80::1%eth0"), clock_->Now()}));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM public_address_snapshots WHERE ipv4 IS NULL"), 1);
  EXPECT_THAT(t_.Strings("SELECT captured_at FROM public_address_snapshots"), ElementsAre("2025-03-04T05:06:07.5Z"));
}

TEST_F(SnapshotStoreTest, GetFailures) {
  ExpectKinded(store_->Get(Bg(), "wan").error(), "not_found", "public address snapshot not found");

  auto orphan = store_->Upsert(Bg(), {"nope", IP("203.0.113.5"), std::nullopt, {}});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_THAT(orphan.error().Message(), StartsWith("upsert public address snapshot: "));
  EXPECT_EQ(apperror::KindOf(orphan.error()), "internal");

  t_.Exec("INSERT INTO public_address_snapshots VALUES ('wan', '::ffff:203.0.113.9', NULL, '2025-01-01T02:00:00+02:00')");
  auto mapped = store_->Get(Bg(), "wan");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().Message();
  EXPECT_EQ(mapped->ipv4, IP("203.0.113.9"));
  EXPECT_EQ(mapped->captured_at, At("2025-01-01T00:00:00Z"));

  struct Case {
    std::string ipv4, ipv6, captured_at, text;
  };
  const Case cases[] = {
      {"2001:db8::1", "", "2025-01-01T00:00:00Z", "address is not IPv4"},
      {"", "203.0.113.1", "2025-01-01T00:00:00Z", "address is not IPv6"},
      {"203.0.113.1", "", "", "parse public address snapshot time: "},
      {"203.0.113.1", "", "yesterday", "parse public address snapshot time: "},
  };
  for (const Case& tc : cases) {
    t_.Exec("UPDATE public_address_snapshots SET ipv4 = NULLIF(?, ''), ipv6 = NULLIF(?, ''), captured_at = ?",
            {tc.ipv4, tc.ipv6, tc.captured_at});
    auto got = store_->Get(Bg(), "wan");
    ASSERT_FALSE(got.has_value()) << tc.text;
    EXPECT_THAT(got.error().Message(), StartsWith(tc.text));
  }
}

TEST_F(SnapshotStoreTest, GoesWithItsSource) {
  ASSERT_TRUE(store_->Upsert(Bg(), {"wan", IP("203.0.113.5"), std::nullopt, {}}).has_value());
  t_.Exec("DELETE FROM sources WHERE id = 'wan'");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM public_address_snapshots"), 0);
}

}  // namespace
}  // namespace repository
