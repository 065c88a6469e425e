// Runs, previews and forced deletes started together never overlap: the
// provider never sees two calls at once, and no record is created twice.
#include <atomic>
#include <chrono>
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

// Starts two full runs, a preview and a forced delete at once and checks only what must hold in
// whichever order the engine lets them in.
TEST(EngineConcurrency, RunsAndPreviewsNeverOverlapNorCreateTwice) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  auto b = h.AddZone("zb", "b.example", "p1");
  // Four records in each of two zones make the 8 creates expected below.
  for (int i = 0; i < 4; ++i) {
    h.Want(a, Publication("n" + std::to_string(i)), "h" + std::to_string(i), "100.64.0.1");
    h.Want(b, DDNS("d" + std::to_string(i)), "d" + std::to_string(i), "203.0.113.1");
  }
  // Nothing wants this record, so a run may delete it before the forced delete reaches it, or the
  // other way round. Either way zone b must end with its 4 wanted records.
  h.Have(b, DDNS("old"), "old", "203.0.113.9");
  auto fake = h.Provider("p1");
  // Slow provider calls widen the window in which two operations could overlap, so that
  // MaxConcurrentCalls would show it.
  fake->SetLatency(std::chrono::milliseconds(2));

  Outcome first;
  Outcome second;
  // Starts as a failure, so the ASSERT_TRUE below passes only if the thread has stored a
  // successful preview.
  errs::Result<Preview> preview = errs::Fail(errs::New("not run"));
  Outcome forced;
  std::vector<std::thread> threads;
  // Each thread writes a variable of its own that is read only after the joins, so the results
  // need no lock.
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
  // Whichever run gets the lock first creates the records, and the other finds them in place: the
  // split may be 8 and 0 or 0 and 8, but the sum is fixed.
  EXPECT_EQ(first.result.created_count + second.result.created_count, 8);
  // Whatever the order, the final state holds each wanted record once.
  EXPECT_EQ(fake->Records("a.example").size(), 4u);
  EXPECT_EQ(fake->Records("b.example").size(), 4u);
  EXPECT_EQ(h.managed->All().size(), 8u);
  // The two runs and the forced delete each leave a run row. The preview leaves none, as
  // Engine::Preview never starts one.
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
  // One slot per thread, so no lock is needed; each slot keeps its thread's first failure.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
        // Neighbouring threads do opposite things in a round and swap in the next: in round 0 the
        // even threads run and the odd ones preview. The 8 * 60 = 480 calls are 240 runs and 240
        // previews.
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
  // One create per name must hold across all 240 runs, not just within one.
  for (const auto& [key, n] : fake->CreatesByName()) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(fake->Records("a.example").size(), 4u);
}

// Owners removed from several threads while runs go on: a run never
// crosses a removal, so no record or managed row is left for a removed
// owner, whichever of the two came first.
TEST(EngineConcurrency, OwnersRemovedWhileRunsGoKeepNothing) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  constexpr int kRemovers = 4;
  constexpr int kOwnersEach = 6;
  // Gives 4 * 6 = 24 owners with IDs such as "d2-3", half of them DDNS records (even i) and half
  // publications (odd i).
  for (int t = 0; t < kRemovers; ++t) {
    for (int i = 0; i < kOwnersEach; ++i) {
      std::string id = "d" + std::to_string(t) + "-" + std::to_string(i);
      h.Want(a, i % 2 == 0 ? DDNS(id) : Publication(id), id, "203.0.113.1");
    }
  }
  auto fake = h.Provider("p1");
  fake->SetLatency(std::chrono::microseconds(200));

  // Set to the full count before any thread starts; counting up as removers begin could let a
  // runner see zero and stop too early.
  std::atomic<int> removers_left{kRemovers};
  // Slots 0 to 3 belong to the removers, 4 and 5 to the two runners.
  std::vector<std::string> failures(kRemovers + 2);
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      // A runner that tests the counter just before the last decrement makes one more run after
      // all removals, so the final checks also cover a run that follows them.
      while (removers_left.load() > 0) {
        Outcome out = h.engine->Run(ctx::Context::Background());
        if (out.err && failures[kRemovers + r].empty()) failures[kRemovers + r] = "run: " + out.err.Message();
      }
    });
  }
  for (int t = 0; t < kRemovers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwnersEach; ++i) {
        std::string id = "d" + std::to_string(t) + "-" + std::to_string(i);
        // The parity rule must match the one used when the records were added, or the removal
        // would name an owner that does not exist.
        dnsrecord::OwnerRef owner = i % 2 == 0 ? DDNS(id) : Publication(id);
        auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
        // The first callback names the owner and its zone. The last drops the owner's wish from
        // the contributor that holds it; a wish left there would let a later run create the record
        // again.
        auto got = h.engine->RemoveOwners(
            c, [&](const ctx::Context&) -> errs::Result<std::vector<OwnerZone>> {
              return std::vector<OwnerZone>{{owner, "za"}};
            },
            [&](const ctx::Context&, const OwnerCleanup&) {
              (owner.kind == dnsrecord::kOwnerKindDDNSRecord ? h.ddns : h.publications)->Drop(owner);
            });
        if (failures[t].empty()) {
          // A removal can fail in two ways: the call itself returns an error, or it returns a
          // result that carries a first_error. Both count as failures here.
          if (!got) {
            failures[t] = "remove " + id + ": " + got.error().Message();
          } else if (got->first_error) {
            failures[t] = "remove " + id + ": " + got->first_error.Message();
          }
        }
      }
      --removers_left;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(fake->MaxConcurrentCalls(), 1);
  EXPECT_THAT(fake->Records("a.example"), ::testing::IsEmpty());
  EXPECT_THAT(h.managed->All(), ::testing::IsEmpty());
}

}  // namespace detail_concurrency_test
}  // namespace reconcile
