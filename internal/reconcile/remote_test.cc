// Listing a zone's provider records and the forced deletes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/engine.h"
#include "internal/reconcile/reconciletest/reconciletest.h"

namespace reconcile {
namespace detail_remote_test {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using reconciletest::CaptureLog;
using reconciletest::DDNS;
using reconciletest::Harness;
using reconciletest::Publication;

const ctx::Context kCtx = ctx::Context::Background();

TEST(NormalizeDNSRecordName, TrimsLowerCasesAndDropsOneDot) {
  EXPECT_EQ(NormalizeDNSRecordName("  WWW.Example.COM.  "), "www.example.com");
  EXPECT_EQ(NormalizeDNSRecordName("a.example.com.."), "a.example.com.");
  EXPECT_EQ(NormalizeDNSRecordName(""), "");
}

TEST(MatchRemoteRecordForDelete, MatchesByIDThenNameTypeAndValue) {
  std::vector<provider::Record> listed = {
      {"r1", "www.example.com", "A", "1.1.1.1", 0, ""},
      {"r2", "www.example.com", "A", "2.2.2.2", 0, ""},
      {"r3", "www.example.com", "aaaa", "2001:db8::1", 0, ""},
  };
  struct Case {
    std::string id, name, type, value;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"r2", "", "", "", "r2"},
      {" r2 ", "", "", "", "r2"},
      {"stale", "WWW.example.com.", " a ", " 2.2.2.2 ", "r2"},
      {"", "www.example.com", "AAAA", "2001:db8::1", "r3"},
      // Values compare exactly.
      {"", "www.example.com", "AAAA", "2001:DB8::1", std::nullopt},
      // Name and type alone never match: the value could be another one.
      {"", "www.example.com", "A", "9.9.9.9", std::nullopt},
      {"missing", "other.example.com", "A", "1.1.1.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.name + "|" + c.type + "|" + c.value);
    auto got = MatchRemoteRecordForDelete(listed, c.id, c.name, c.type, c.value);
    if (!c.want) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id, *c.want);
    }
  }
}

TEST(ListRemoteRecords, ReturnsTheProvidersRecords) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  provider::Record r = h.Have(z, {}, "www", "1.1.1.1");
  auto got = h.engine->ListRemoteRecords(kCtx, "z1");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ::testing::ElementsAre(r));

  auto blank = h.engine->ListRemoteRecords(kCtx, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "validation error: DNS zone ID is required");
  // The zone is looked up with the untrimmed ID.
  auto padded = h.engine->ListRemoteRecords(kCtx, " z1 ");
  ASSERT_FALSE(padded);
  EXPECT_EQ(apperror::KindOf(padded.error()), "not_found");
}

TEST(ListRemoteRecords, TakesNoLock) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Have(z, {}, "www", "1.1.1.1");
  size_t listed = 0;
  h.engine->SetRunOutcomeHandler([&](const ctx::Context& c, const Result&, bool, int64_t) {
    auto got = h.engine->ListRemoteRecords(c, "z1");
    if (got) listed = got->size();
  });
  ASSERT_FALSE(h.engine->Run(kCtx).err);
  EXPECT_EQ(listed, 1u);
}

TEST(ForceDeleteManagedRecord, DeletesRecordAndRowThenRunsHooks) {
  Harness h;
  CaptureLog log;
  h.engine->SetLogger(log.Logger());
  auto z = h.AddZone("z1", "example.com");
  provider::Record rec = h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  std::vector<std::string> hook_calls;
  std::vector<ManagedDeleteHook> hooks = {
      [&](const ctx::Context&, const dnsrecord::ManagedRecord& m) {
        hook_calls.push_back("first:" + m.id);
        return errs::Status(errs::Fail(errs::New("disable owner: locked")));
      },
      nullptr,
      [&](const ctx::Context&, const dnsrecord::ManagedRecord& m) {
        hook_calls.push_back("second:" + m.owner.id);
        return errs::Status();
      },
  };
  Outcome out = h.engine->ForceDeleteManagedRecord(kCtx, "z1", "m1", hooks);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(out.result.deleted_count, 1);
  EXPECT_EQ(out.result.confirmed_count, 1);
  EXPECT_FALSE(out.result.failure);
  EXPECT_THAT(hook_calls, ::testing::ElementsAre("first:m1", "second:d1"));
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  EXPECT_THAT(h.managed->All(), IsEmpty());
  auto warn = log.WithMessage("post-force-delete owner hook failed");
  ASSERT_THAT(warn, SizeIs(1));
  EXPECT_EQ(CaptureLog::Attr(warn[0], "managed_id"), "m1");
  EXPECT_THAT(log.WithMessage("DNS reconcile operation"), IsEmpty());
  EXPECT_THAT(log.WithMessage("reconcile run completed"), IsEmpty());

  auto run = h.runs->Run(out.result.id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "succeeded");
  EXPECT_EQ(run->deleted_count, 1);
  EXPECT_EQ(h.runs->PruneCalls(), 0);
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].action, "delete");
  EXPECT_EQ(rows[0].result, "succeeded");
  EXPECT_EQ(rows[0].owner, DDNS("d1"));
  EXPECT_EQ(rows[0].provider_record_id, rec.id);
  EXPECT_EQ(rows[0].record_value, "203.0.113.1");
  auto events = h.audit->Events();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].action, "dns.delete");
  EXPECT_EQ(events[0].detail, "home.example.com");
}

TEST(ForceDeleteManagedRecord, RecordAlreadyGoneStillRemovesTheRow) {
  Harness h;
  h.AddZone("z1", "example.com");
  h.managed->Put({"row-1", DDNS("d1"), "z1", "vanished", "home.example.com", "A", "1.1.1.1", {}, {}});
  int hooks_run = 0;
  Outcome out = h.engine->ForceDeleteManagedRecord(
      kCtx, "z1", "row-1", {[&](const ctx::Context&, const dnsrecord::ManagedRecord&) {
        ++hooks_run;
        return errs::Status();
      }});
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
  EXPECT_EQ(hooks_run, 1);
  EXPECT_THAT(h.managed->All(), IsEmpty());
  EXPECT_EQ(h.runs->ActionsOf(out.result.id).at(0).provider_record_id, "vanished");
}

TEST(ForceDeleteManagedRecord, StaleProviderIDFallsBackToNameTypeAndValue) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  provider::Record rec = h.Have(z, {}, "home", "203.0.113.1");
  h.managed->Put({"row-1", DDNS("d1"), "z1", "stale-id", "HOME.example.com.", "a", "203.0.113.1",
                  {}, {}});
  Outcome out = h.engine->ForceDeleteManagedRecord(kCtx, "z1", "row-1", {});
  ASSERT_FALSE(out.err);
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  EXPECT_EQ(h.runs->ActionsOf(out.result.id).at(0).provider_record_id, rec.id);
}

TEST(ForceDeleteManagedRecord, ArgumentAndLookupFailuresStoreNothing) {
  struct Case {
    std::string zone_id, managed_id, want;
  };
  std::vector<Case> cases = {
      {"", "m1", "validation error: DNS zone ID and managed DNS record ID are required"},
      {"z1", "", "validation error: DNS zone ID and managed DNS record ID are required"},
      {"z2", "m1", "not_found error: managed DNS record not found"},  // a row of another zone
      {"z1", "nope", "not_found error: managed DNS record not found"},
  };
  for (const Case& c : cases) {
    Harness h;
    auto z = h.AddZone("z1", "example.com");
    h.AddZone("z2", "other.example");
    h.Have(z, DDNS("d1"), "home", "203.0.113.1");
    Outcome out = h.engine->ForceDeleteManagedRecord(kCtx, c.zone_id, c.managed_id, {});
    EXPECT_EQ(out.err.Message(), c.want);
    EXPECT_EQ(out.result.id, "");
    EXPECT_THAT(h.runs->Runs(), IsEmpty());
    EXPECT_THAT(h.managed->All(), SizeIs(1));
  }
}

TEST(ForceDeleteManagedRecord, WriterWithoutReaderIsRefused) {
  Harness h;
  h.AddZone("z1", "example.com");
  auto engine = NewEngine(h.factory,
                          std::make_shared<reconciletest::WriteOnlyManagedRecords>(h.managed),
                          h.preview, h.runs, h.zones, h.audit);
  Outcome out = engine->ForceDeleteManagedRecord(kCtx, "z1", "m1", {});
  EXPECT_EQ(out.err.Message(), "managed DNS record reader is not configured");
}

TEST(ForceDeleteManagedRecord, ProviderRefusalKeepsTheRow) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  h.Provider("p1")->FailAlways(fakeprovider::Op::kDelete,
                               apperror::New(apperror::kAuthorization, "token lacks DNS edit"));
  int hooks_run = 0;
  Outcome out = h.engine->ForceDeleteManagedRecord(
      kCtx, "z1", "m1", {[&](const ctx::Context&, const dnsrecord::ManagedRecord&) {
        ++hooks_run;
        return errs::Status();
      }});
  EXPECT_EQ(out.err.Message(), "authorization error: token lacks DNS edit");
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_FALSE(out.result.failure);
  EXPECT_EQ(hooks_run, 0);
  EXPECT_THAT(h.managed->All(), SizeIs(1));
  EXPECT_THAT(h.audit->Events(), IsEmpty());
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].result, "failed");
  EXPECT_EQ(rows[0].error, "token lacks DNS edit");
  EXPECT_EQ(h.runs->Run(out.result.id)->status, "failed");
}

TEST(ForceDeleteManagedRecord, ListingFailureDeletesNothing) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  h.Provider("p1")->FailAlways(fakeprovider::Op::kList, fakeprovider::TemporaryError());
  Outcome out = h.engine->ForceDeleteManagedRecord(kCtx, "z1", "m1", {});
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_TRUE(out.err);
  EXPECT_EQ(h.runs->Run(out.result.id)->status, "failed");
  EXPECT_THAT(h.runs->ActionsOf(out.result.id), IsEmpty());
  EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
}

TEST(ForceDeleteManagedRecord, RowThatStaysAfterAConfirmedDeleteIsRecordedAsConfirmed) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  provider::Record rec = h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  h.managed->FailDeleteIfExists(apperror::New(apperror::kConflict, "delete managed DNS record: locked"));
  int hooks_run = 0;
  Outcome out = h.engine->ForceDeleteManagedRecord(
      kCtx, "z1", "m1", {[&](const ctx::Context&, const dnsrecord::ManagedRecord&) {
        ++hooks_run;
        return errs::Status();
      }});
  EXPECT_EQ(out.err.Message(), "conflict error: delete managed DNS record: locked");
  EXPECT_EQ(out.result.status, "partial");
  EXPECT_EQ(out.result.confirmed_count, 1);
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(out.result.deleted_count, 0);
  EXPECT_EQ(hooks_run, 0);
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].result, "failed");
  EXPECT_EQ(rows[0].provider_record_id, rec.id);
  EXPECT_EQ(h.runs->Run(out.result.id)->status, "partial");
  ASSERT_THAT(h.audit->Events(), SizeIs(1));
  EXPECT_EQ(h.audit->Events()[0].result, "failed");
}

TEST(ForceDeleteManagedRecord, RowFailureWithoutProviderDeleteIsAPlainFailure) {
  Harness h;
  h.AddZone("z1", "example.com");
  h.managed->Put({"row-1", DDNS("d1"), "z1", "vanished", "home.example.com", "A", "1.1.1.1", {}, {}});
  h.managed->FailDeleteIfExists(errs::New("locked"));
  Outcome out = h.engine->ForceDeleteManagedRecord(kCtx, "z1", "row-1", {});
  EXPECT_EQ(out.err.Message(), "locked");
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.confirmed_count, 0);
  EXPECT_THAT(h.runs->ActionsOf(out.result.id), IsEmpty());
}

TEST(ForceDeleteRemoteRecord, DeletesTheMatchedRecordAndCallsHooksWithThePassedOne) {
  Harness h;
  CaptureLog log;
  h.engine->SetLogger(log.Logger());
  auto z = h.AddZone("z1", "example.com");
  provider::Record rec = h.Have(z, {}, "stray", "198.51.100.7");
  provider::Record passed{"", "Stray.Example.com.", "a", "198.51.100.7", 0, ""};
  std::vector<provider::Record> seen;
  Outcome out = h.engine->ForceDeleteRemoteRecord(
      kCtx, " z1", passed,
      {[&](const ctx::Context&, const provider::Record& r) {
        seen.push_back(r);
        return errs::Status(errs::Fail(errs::New("notice: locked")));
      }});
  // The zone ID is checked trimmed but looked up as given.
  EXPECT_EQ(apperror::KindOf(out.err), "not_found");
  EXPECT_THAT(h.runs->Runs(), IsEmpty());

  out = h.engine->ForceDeleteRemoteRecord(kCtx, "z1", passed,
                                          {[&](const ctx::Context&, const provider::Record& r) {
                                            seen.push_back(r);
                                            return errs::Status(errs::Fail(errs::New("locked")));
                                          }});
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  ASSERT_THAT(seen, SizeIs(1));
  EXPECT_EQ(seen[0], passed);
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].provider_record_id, rec.id);
  EXPECT_EQ(rows[0].owner, dnsrecord::OwnerRef{});
  auto warn = log.WithMessage("post-remote-delete hook failed");
  ASSERT_THAT(warn, SizeIs(1));
  EXPECT_EQ(CaptureLog::Attr(warn[0], "record_name"), "Stray.Example.com.");
}

TEST(ForceDeleteRemoteRecord, UnmatchedRecordIsNotFoundAndNothingIsDeleted) {
  for (provider::Record passed :
       {provider::Record{"", "home.example.com", "A", "9.9.9.9", 0, ""},
        provider::Record{"not-listed", "other.example.com", "A", "1.1.1.1", 0, ""}}) {
    Harness h;
    auto z = h.AddZone("z1", "example.com");
    h.Have(z, {}, "home", "203.0.113.1");
    int hooks_run = 0;
    Outcome out = h.engine->ForceDeleteRemoteRecord(
        kCtx, "z1", passed, {[&](const ctx::Context&, const provider::Record&) {
          ++hooks_run;
          return errs::Status();
        }});
    EXPECT_EQ(apperror::KindOf(out.err), "not_found") << out.err.Message();
    EXPECT_EQ(out.result.status, "failed");
    EXPECT_EQ(out.result.error_count, 1);
    EXPECT_EQ(hooks_run, 0);
    EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
    EXPECT_THAT(h.Provider("p1")->Records("example.com"), SizeIs(1));
    EXPECT_THAT(h.audit->Events(), IsEmpty());
    EXPECT_EQ(h.runs->Run(out.result.id)->status, "failed");
  }
}

TEST(ForceDeleteRemoteRecord, BlankZoneIsRefused) {
  Harness h;
  Outcome out = h.engine->ForceDeleteRemoteRecord(kCtx, " \t", provider::Record{}, {});
  EXPECT_EQ(out.err.Message(), "validation error: DNS zone ID is required");
  EXPECT_EQ(out.result.id, "");
}

}  // namespace detail_remote_test
}  // namespace reconcile
