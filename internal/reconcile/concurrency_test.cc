// Runs, previews and forced deletes started together never overlap: the
// provider never sees two calls at once, and no record is created twice.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/reconcile/engine.h"
#include "internal/reconcile/reconciletest/reconciletest.h"

namespace reconcile {
namespace detail_concurrency_test {

using reconciletest::DDNS;
using reconciletest::Harness;
using reconciletest::Publication;

TEST(EngineConcurrency, RunsAndPreviewsNeverOverlapNorCreateTwice) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  auto b = h.AddZone("zb", "b.example", "p1");
  for (int i = 0; i < 4; ++i) {
    h.Want(a, Publication("n" + std::to_string(i)), "h" + std::to_string(i), "100.64.0.1");
    h.Want(b, DDNS("d" + std::to_string(i)), "d" + std::to_string(i), "203.0.113.1");
  }
  h.Have(b, DDNS("old"), "old", "203.0.113.9");
  auto fake = h.Provider("p1");
  fake->SetLatency(std::chrono::milliseconds(2));

  Outcome first;
  Outcome second;
  errs::Result<Preview> preview = errs::Fail(errs::New("not run"));
  Outcome forced;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { first = h.engine->Run(ctx::Context::Background()); });
  threads.emplace_back([&] { preview = h.engine->Preview(ctx::Context::Background()); });
  threads.emplace_back([&] { second = h.engine->RunAfterSourceSync(ctx::Context::Background(), {}); });
  threads.emplace_back([&] {
    forced = h.engine->ForceDeleteRemoteRecord(ctx::Context::Background(), "zb",
                                                {"", "old.b.example", "A", "203.0.113.9", 0, ""},
                                                {});
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(fake->MaxConcurrentCalls(), 1);
  for (const auto& [key, n] : fake->CreatesByName()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(fake->CallCount(fakeprovider::Op::kCreate), 8);
  ASSERT_FALSE(first.err) << first.err.Message();
  ASSERT_FALSE(second.err) << second.err.Message();
  ASSERT_TRUE(preview);
  EXPECT_EQ(first.result.created_count + second.result.created_count, 8);
  // Whatever the order, the final state holds each wanted record once.
  EXPECT_EQ(fake->Records("a.example").size(), 4u);
  EXPECT_EQ(fake->Records("b.example").size(), 4u);
  EXPECT_EQ(h.managed->All().size(), 8u);
  EXPECT_EQ(h.runs->Runs().size(), 3u);
}

// Many callers with contexts of their own (as API requests have) run and
// preview again and again: one run at a time all the same.
TEST(EngineConcurrency, CallersWithTheirOwnContextsGetOneRunAtATime) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  for (int i = 0; i < 4; ++i) {
    h.Want(a, DDNS("d" + std::to_string(i)), "d" + std::to_string(i), "203.0.113.1");
  }
  auto fake = h.Provider("p1");
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
        if ((t + r) % 2 == 0) {
          Outcome out = h.engine->Run(c);
          if (out.err && failures[t].empty()) failures[t] = "run: " + out.err.Message();
        } else {
          auto preview = h.engine->Preview(c);
          if (!preview && failures[t].empty()) failures[t] = "preview: " + preview.error().Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(fake->MaxConcurrentCalls(), 1);
  for (const auto& [key, n] : fake->CreatesByName()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(fake->Records("a.example").size(), 4u);
}

}  // namespace detail_concurrency_test
}  // namespace reconcile
