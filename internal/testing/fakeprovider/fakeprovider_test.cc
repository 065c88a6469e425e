#include "internal/testing/fakeprovider/fakeprovider.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"

namespace fakeprovider {
namespace detail_fakeprovider_test {

using ::testing::SizeIs;

const ctx::Context kCtx = ctx::Context::Background();

TEST(FakeProvider, CreateListUpdateDelete) {
  FakeProvider p;
  auto created = p.CreateRecord(kCtx, "example.com",
                                {"", "www.example.com", "A", "1.1.1.1", 300, "marker"});
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->id.empty());
  EXPECT_EQ(created->marker, "marker");
  ASSERT_TRUE(p.UpdateRecord(kCtx, "example.com",
                             {created->id, "www.example.com", "A", "2.2.2.2", 60, ""}));
  auto listed = p.ListRecords(kCtx, "example.com");
  ASSERT_TRUE(listed);
  ASSERT_THAT(*listed, SizeIs(1));
  EXPECT_EQ((*listed)[0].value, "2.2.2.2");
  EXPECT_EQ((*listed)[0].marker, "marker");
  ASSERT_TRUE(p.DeleteRecord(kCtx, "example.com", *created));
  EXPECT_TRUE(p.Records("example.com").empty());
  auto again = p.DeleteRecord(kCtx, "example.com", *created);
  ASSERT_FALSE(again);
  EXPECT_EQ(apperror::KindOf(again.error()), "not_found");
  EXPECT_EQ(p.MutationCount(), 4);
  EXPECT_EQ(p.CallCount(Op::kList), 1);
  EXPECT_EQ(p.CreatesByName().at("example.com|www.example.com|A"), 1);
}

TEST(FakeProvider, InjectedErrors) {
  FakeProvider p;
  p.FailNext(Op::kCreate, QuotaExceededError(), 2);
  p.FailAlways(Op::kUpdate, IPPolicyRejectedError());
  p.SetErrorRule([](Op op, std::string_view zone, const provider::Record&) -> errs::Error {
    if (op == Op::kList && zone == "bad.example") return TemporaryError();
    return {};
  });
  provider::Record r{"", "a.example.com", "A", "1.1.1.1", 0, ""};
  for (int i = 0; i < 2; ++i) {
    auto got = p.CreateRecord(kCtx, "example.com", r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(provider::IsQuotaExceeded(got.error()));
  }
  EXPECT_TRUE(p.CreateRecord(kCtx, "example.com", r));
  auto updated = p.UpdateRecord(kCtx, "example.com", r);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(provider::IsIPPolicyRejected(updated.error()));
  EXPECT_EQ(provider::InferRejectedIPPolicy(updated.error()), "private_tailscale");
  EXPECT_FALSE(p.ListRecords(kCtx, "bad.example"));
  EXPECT_TRUE(p.ListRecords(kCtx, "example.com"));
  p.ClearErrors();
  EXPECT_TRUE(p.ListRecords(kCtx, "bad.example"));
  EXPECT_THAT(p.Calls(), SizeIs(7));
}

TEST(FakeProvider, LatencyUsesTheSleeperAndEndsWithTheContext) {
  FakeProvider p;
  std::vector<timeutil::Duration> waited;
  p.SetLatency(std::chrono::milliseconds(5));
  p.SetSleeper([&](const ctx::Context& c, timeutil::Duration d) {
    waited.push_back(d);
    return c.Err();
  });
  EXPECT_TRUE(p.TestConnection(kCtx));
  auto [c, cancel] = ctx::WithCancel(kCtx);
  cancel();
  auto listed = p.ListRecords(c, "example.com");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(errs::Is(listed.error(), ctx::Canceled()));
  EXPECT_THAT(waited, SizeIs(2));
}

TEST(FakeProvider, TracksConcurrentCalls) {
  FakeProvider p;
  p.SetLatency(std::chrono::milliseconds(20));
  std::thread a([&] { (void)p.ListRecords(kCtx, "a.example"); });
  std::thread b([&] { (void)p.ListRecords(kCtx, "b.example"); });
  a.join();
  b.join();
  EXPECT_GE(p.MaxConcurrentCalls(), 1);
  EXPECT_LE(p.MaxConcurrentCalls(), 2);
  p.ResetCalls();
  EXPECT_EQ(p.MaxConcurrentCalls(), 0);
}

TEST(FakeFactory, HandsOutProvidersAndInjectedErrors) {
  FakeFactory f;
  auto p = std::make_shared<FakeProvider>();
  f.Add("p1", p);
  auto got = f.Provider(kCtx, "p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), p.get());
  EXPECT_EQ(apperror::KindOf(f.Provider(kCtx, "p2").error()), "not_found");
  f.SetError("p1", apperror::New(apperror::kConflict, "DNS provider is disabled"));
  EXPECT_FALSE(f.Provider(kCtx, "p1"));
  f.SetError("p1", {});
  EXPECT_TRUE(f.Provider(kCtx, "p1"));
  EXPECT_EQ(f.Builds("p1"), 2);
  EXPECT_EQ(f.TotalBuilds(), 2);
}

}  // namespace detail_fakeprovider_test
}  // namespace fakeprovider
