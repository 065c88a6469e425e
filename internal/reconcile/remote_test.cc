// Listing a zone's provider records and the forced deletes.
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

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

// This context never ends, so a test that needs a caller leaving or an engine stopping derives its
// own cancellable one from it.
const ctx::Context kCtx = ctx::Context::Background();

TEST(NormalizeDNSRecordName, TrimsLowerCasesAndDropsOneDot) {
  EXPECT_EQ(NormalizeDNSRecordName("  WWW.Example.COM.  "), "www.example.com");
  // Exactly one trailing dot goes, so a doubled dot leaves "a.example.com.", which still differs
  // from the name written without dots.
  EXPECT_EQ(NormalizeDNSRecordName("a.example.com.."), "a.example.com.");
  EXPECT_EQ(NormalizeDNSRecordName(""), "");
}

// The ID is tried first. Only when it finds nothing do name, type and value decide, and then all
// three have to agree.
TEST(MatchRemoteRecordForDelete, MatchesByIDThenNameTypeAndValue) {
  // r1 and r2 share name and type, so only the value can tell them apart. The lower-case type of
  // r3 shows that the listed side is normalized too, not just the arguments.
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
    // An unset want means that no record may be picked at all. Picking a near match would make a
    // forced delete remove the wrong record.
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

  // A blank ID is refused before any lookup, which is why the error is a validation error and not
  // not_found.
  auto blank = h.engine->ListRemoteRecords(kCtx, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "validation error: DNS zone ID is required");
  // The zone is looked up with the untrimmed ID.
  auto padded = h.engine->ListRemoteRecords(kCtx, " z1 ");
  ASSERT_FALSE(padded);
  EXPECT_EQ(apperror::KindOf(padded.error()), "not_found");
}

// The handler lists from inside a run and passes on the run's own context. If the listing had to
// take the engine's lock it could not succeed there, and the count would stay 0.
TEST(ListRemoteRecords, TakesNoLock) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Have(z, {}, "www", "1.1.1.1");
  size_t listed = 0;
  h.engine->SetRunOutcomeHandler([&](const ctx::Context& c, const Result&, bool, int64_t) {
    auto got = h.engine->ListRemoteRecords(c, "z1");
    // A refused listing leaves the count untouched, so the final 1 proves both that the handler
    // was called and that its listing succeeded.
    if (got) listed = got->size();
  });
  ASSERT_FALSE(h.engine->Run(kCtx).err);
  EXPECT_EQ(listed, 1u);
}

// A forced delete of a managed record finds the row by zone and ID, matches it against the
// provider's list, deletes the record, then the row, and calls the hooks last. Hooks therefore see
// a copy of a row that is already gone.
TEST(ForceDeleteManagedRecord, DeletesRecordAndRowThenRunsHooks) {
  Harness h;
  CaptureLog log;
  h.engine->SetLogger(log.Logger());
  auto z = h.AddZone("z1", "example.com");
  // The harness numbers managed rows in the order they are added, so this one is m1.
  provider::Record rec = h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  std::vector<std::string> hook_calls;
  // The three hooks cover a failure, an empty function and a success. The failure must not stop
  // the later hooks, and the empty one has to be skipped, since calling an empty std::function
  // throws.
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
  // The first hook's failure does not reach the caller: the record and the row are gone by then,
  // so the outcome stays a success and the failure is only logged.
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(out.result.deleted_count, 1);
  // confirmed_count counts what the provider removed, while deleted_count also needs the row to
  // go. They are equal here and differ when the row cannot be deleted.
  EXPECT_EQ(out.result.confirmed_count, 1);
  EXPECT_FALSE(out.result.failure);
  EXPECT_THAT(hook_calls, ::testing::ElementsAre("first:m1", "second:d1"));
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  EXPECT_THAT(h.managed->All(), IsEmpty());
  auto warn = log.WithMessage("post-force-delete owner hook failed");
  ASSERT_THAT(warn, SizeIs(1));
  EXPECT_EQ(CaptureLog::Attr(warn[0], "managed_id"), "m1");
  // A forced delete stores a run but writes neither of these two log messages.
  EXPECT_THAT(log.WithMessage("DNS reconcile operation"), IsEmpty());
  EXPECT_THAT(log.WithMessage("reconcile run completed"), IsEmpty());

  auto run = h.runs->Run(out.result.id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "succeeded");
  EXPECT_EQ(run->deleted_count, 1);
  // History is not pruned by a forced delete.
  EXPECT_EQ(h.runs->PruneCalls(), 0);
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].action, "delete");
  EXPECT_EQ(rows[0].result, "succeeded");
  EXPECT_EQ(rows[0].owner, DDNS("d1"));
  // The action row keeps the provider's ID and the value, so the history still tells what was
  // removed after both the record and its managed row are gone.
  EXPECT_EQ(rows[0].provider_record_id, rec.id);
  EXPECT_EQ(rows[0].record_value, "203.0.113.1");
  auto events = h.audit->Events();
  // The single event is the one for the record. No second event for the run as a whole is written.
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].action, "dns.delete");
  EXPECT_EQ(events[0].detail, "home.example.com");
}

// A row whose record the provider no longer lists counts as done at the provider: no delete is
// sent, yet the row goes and the hooks run as usual.
TEST(ForceDeleteManagedRecord, RecordAlreadyGoneStillRemovesTheRow) {
  Harness h;
  h.AddZone("z1", "example.com");
  // Neither the ID "vanished" nor the name, type and value can match, because the provider holds
  // no records in this zone.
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
  // With no listed record to take an ID from, the action row falls back to the ID stored in the
  // managed row.
  EXPECT_EQ(h.runs->ActionsOf(out.result.id).at(0).provider_record_id, "vanished");
}

TEST(ForceDeleteManagedRecord, StaleProviderIDFallsBackToNameTypeAndValue) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  provider::Record rec = h.Have(z, {}, "home", "203.0.113.1");
  // "stale-id" finds nothing, so the fallback compares "HOME.example.com." as "home.example.com"
  // and "a" as "A", and the equal value settles the match.
  h.managed->Put({"row-1", DDNS("d1"), "z1", "stale-id", "HOME.example.com.", "a", "203.0.113.1",
                  {}, {}});
  Outcome out = h.engine->ForceDeleteManagedRecord(kCtx, "z1", "row-1", {});
  ASSERT_FALSE(out.err);
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  // The stored ID is the one of the record that was really deleted, not the stale one from the
  // managed row.
  EXPECT_EQ(h.runs->ActionsOf(out.result.id).at(0).provider_record_id, rec.id);
}

// These failures come before a run is started, so the outcome has an empty run ID and the history
// gets no entry.
TEST(ForceDeleteManagedRecord, ArgumentAndLookupFailuresStoreNothing) {
  struct Case {
    std::string zone_id, managed_id, want;
  };
  // In the third case both the zone z2 and the row m1 exist, but m1 belongs to z1. The lookup
  // needs both to fit, so a row cannot be deleted through another zone.
  std::vector<Case> cases = {
      {"", "m1", "validation error: DNS zone ID and managed DNS record ID are required"},
      {"z1", "", "validation error: DNS zone ID and managed DNS record ID are required"},
      {"z2", "m1", "not_found error: managed DNS record not found"},  // a row of another zone
      {"z1", "nope", "not_found error: managed DNS record not found"},
  };
  // A fresh harness for each case keeps the row count at one, whatever the case before it did.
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
  // The engine can be built with a store that only writes. The forced delete is what needs to read
  // a row first, so the refusal comes from that call and not from the constructor.
  auto engine = NewEngine(h.factory,
                          std::make_shared<reconciletest::WriteOnlyManagedRecords>(h.managed),
                          h.preview, h.runs, h.zones, h.audit);
  Outcome out = engine->ForceDeleteManagedRecord(kCtx, "z1", "m1", {});
  EXPECT_EQ(out.err.Message(), "managed DNS record reader is not configured");
}

// The row may go only after the provider has confirmed the delete. Dropping it on a refusal would
// leave a published record that nothing tracks any more.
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
  // The error is returned in err, while the failure field of the result stays unset even though
  // the status is "failed".
  EXPECT_FALSE(out.result.failure);
  EXPECT_EQ(hooks_run, 0);
  EXPECT_THAT(h.managed->All(), SizeIs(1));
  // Nothing changed at the provider, so there is no audit event, although the attempt still gets
  // its action row.
  EXPECT_THAT(h.audit->Events(), IsEmpty());
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].result, "failed");
  // The action row holds the bare message, without the "authorization error: " prefix that the
  // returned error carries.
  EXPECT_EQ(rows[0].error, "token lacks DNS edit");
  EXPECT_EQ(h.runs->Run(out.result.id)->status, "failed");
}

// Without the list there is no way to match the row to a record, and a failed list must not be
// taken for an empty one: that would drop the row as already gone.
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
  // The run had already started, so it is stored as failed. No action row exists because no record
  // was chosen yet.
  EXPECT_THAT(h.runs->ActionsOf(out.result.id), IsEmpty());
  EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
}

// The provider's delete cannot be taken back, so the outcome has to say that it happened even
// though the row is still there.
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
  // One confirmed delete plus one error gives "partial". deleted_count stays 0 because the row did
  // not go with the record.
  EXPECT_EQ(out.result.status, "partial");
  EXPECT_EQ(out.result.confirmed_count, 1);
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(out.result.deleted_count, 0);
  // Hooks may change the owner, so they wait until the row is gone as well.
  EXPECT_EQ(hooks_run, 0);
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].result, "failed");
  EXPECT_EQ(rows[0].provider_record_id, rec.id);
  EXPECT_EQ(h.runs->Run(out.result.id)->status, "partial");
  // The provider did change, so the event is written, with the result "failed". A delete that the
  // provider refuses writes none.
  ASSERT_THAT(h.audit->Events(), SizeIs(1));
  EXPECT_EQ(h.audit->Events()[0].result, "failed");
}

// The row fails here too, but nothing was deleted at the provider. With no confirmed delete the
// status is "failed", not "partial", and no action row is stored.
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
  // The passed record has no ID and another spelling, so only the fallback to name, type and value
  // can find the listed one.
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
  // One entry after two calls shows that the first call, which failed on the zone, never reached
  // its hook.
  ASSERT_THAT(seen, SizeIs(1));
  // Hooks receive the record just as the caller passed it, with its own spelling and empty ID. The
  // listed record's ID is seen only in the action row.
  EXPECT_EQ(seen[0], passed);
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].provider_record_id, rec.id);
  EXPECT_EQ(rows[0].owner, dnsrecord::OwnerRef{});
  auto warn = log.WithMessage("post-remote-delete hook failed");
  ASSERT_THAT(warn, SizeIs(1));
  EXPECT_EQ(CaptureLog::Attr(warn[0], "record_name"), "Stray.Example.com.");
}

// Here a record that cannot be matched is an error. This differs from the forced delete of a
// managed row, which goes on to remove the row when the record is gone.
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
    // Matching happens after the run has started, so the miss is kept in the history as a failed
    // run.
    EXPECT_EQ(h.runs->Run(out.result.id)->status, "failed");
  }
}

TEST(ForceDeleteRemoteRecord, BlankZoneIsRefused) {
  Harness h;
  // A space and a tab trim to nothing, so the call ends before any zone is looked up or any run is
  // started.
  Outcome out = h.engine->ForceDeleteRemoteRecord(kCtx, " \t", provider::Record{}, {});
  EXPECT_EQ(out.err.Message(), "validation error: DNS zone ID is required");
  EXPECT_EQ(out.result.id, "");
}

// --- removing owners ---

using OwnerZones = std::vector<OwnerZone>;

// A lister that names these owners.
OwnerLister Owners(OwnerZones owners) {
  // The lambda owns the list and returns a copy at each call, so it can be called again and
  // outlives the argument it was made from.
  return [owners = std::move(owners)](const ctx::Context&) -> errs::Result<OwnerZones> {
    return owners;
  };
}

// The IDs of the managed rows (of one owner, when given).
std::vector<std::string> ManagedIDs(const Harness& h,
                                    const std::optional<dnsrecord::OwnerRef>& owner = {}) {
  std::vector<std::string> ids;
  for (const auto& m : h.managed->All()) {
    if (!owner || m.owner == *owner) ids.push_back(m.id);
  }
  return ids;
}

// Only rows that fit both the owner and the zone named with it may go. The five records differ in
// owner, zone or owner kind to show that each part counts.
TEST(RemoveOwners, RemovesEachOwnersRecordsInItsZoneThenDeletesItUnderTheLock) {
  Harness h;
  auto z1 = h.AddZone("z1", "example.com");
  auto z2 = h.AddZone("z2", "example.org");
  h.Have(z1, DDNS("d1"), "home", "203.0.113.1");                  // m1
  h.Have(z1, DDNS("d1"), "home", "2001:db8::1", "AAAA");          // m2
  h.Have(z1, DDNS("d2"), "office", "203.0.113.2");                // m3: another owner
  h.Have(z2, DDNS("d1"), "home", "203.0.113.1");                  // m4: another zone
  h.Have(z1, Publication("d1"), "desk", "100.64.0.1");            // m5: another kind
  std::vector<std::string> steps;
  OwnerCleanup seen;
  errs::Error inner;
  // The owner list is read through a callback, so that the engine can call it once it holds the
  // lock and no run can change the rows between the reading and the deletes.
  auto got = h.engine->RemoveOwners(
      kCtx,
      [&](const ctx::Context&) -> errs::Result<OwnerZones> {
        steps.push_back("list");
        return OwnerZones{{DDNS("d1"), "z1"}};
      },
      [&](const ctx::Context& c, const OwnerCleanup& cleanup) {
        steps.push_back("remove");
        seen = cleanup;
        // This run asks for a lock that its own caller holds. It has to come back with an error,
        // because waiting would never end.
        inner = h.engine->Run(c).err;
      });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->removed, 2);
  EXPECT_EQ(got->left_behind, 0);
  EXPECT_FALSE(got->first_error);
  EXPECT_THAT(got->kept, IsEmpty());
  // The callback already sees both removals counted, which shows that the records go before the
  // owner does.
  EXPECT_EQ(seen.removed, 2);
  EXPECT_THAT(steps, ::testing::ElementsAre("list", "remove"));
  EXPECT_TRUE(errs::Is(inner, ErrEngineReentered())) << "the lock is held while the owner goes";
  EXPECT_THAT(ManagedIDs(h), ::testing::ElementsAre("m3", "m4", "m5"));
  std::vector<std::string> left;
  for (const auto& r : h.Provider("p1")->Records("example.com")) left.push_back(r.name);
  EXPECT_THAT(left, ::testing::ElementsAre("office.example.com", "desk.example.com"));
  EXPECT_THAT(h.Provider("p1")->Records("example.org"), SizeIs(1));
  // Each record went as a forced delete does: a small run with its action
  // row and audit event.
  ASSERT_THAT(h.runs->Runs(), SizeIs(2));
  // Two records make two runs of one action each, not one run with two actions.
  for (const auto& run : h.runs->Runs()) {
    EXPECT_EQ(run.status, "succeeded");
    auto rows = h.runs->ActionsOf(run.id);
    ASSERT_THAT(rows, SizeIs(1));
    EXPECT_EQ(rows[0].action, "delete");
    EXPECT_EQ(rows[0].owner, DDNS("d1"));
  }
  auto events = h.audit->Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.action == "dns.delete"; }),
            2);
}

// Zone z1, where DDNS record d1 holds m1 (A) and m2 (AAAA).
dnszone::Zone TwoRecordsOfD1(Harness& h) {
  auto z = h.AddZone("z1", "example.com");
  h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  h.Have(z, DDNS("d1"), "home", "2001:db8::1", "AAAA");
  return z;
}

// A record that cannot be removed keeps its row for the next run, and the
// owner is deleted all the same, with the failure reported.
TEST(RemoveOwners, ARecordThatCannotBeRemovedKeepsItsRowAndTheOwnerStillGoes) {
  Harness h;
  TwoRecordsOfD1(h);
  // Only the first delete fails, so m1 stays and m2 goes: one failure does not keep the engine
  // from trying the rest.
  h.Provider("p1")->FailNext(fakeprovider::Op::kDelete, fakeprovider::TemporaryError("provider down"));
  bool removed_owner = false;
  auto got = h.engine->RemoveOwners(kCtx, Owners({{DDNS("d1"), "z1"}}),
                                    [&](const ctx::Context&, const OwnerCleanup&) { removed_owner = true; });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(removed_owner);
  EXPECT_EQ(got->removed, 1);
  EXPECT_EQ(got->left_behind, 1);
  ASSERT_THAT(got->kept, SizeIs(1));
  EXPECT_EQ(got->kept[0].id, "m1");
  ASSERT_TRUE(got->first_error);
  EXPECT_THAT(got->first_error.Message(), ::testing::HasSubstr("provider down"));
  EXPECT_THAT(ManagedIDs(h), ::testing::ElementsAre("m1"));
}

// Everything that goes is read before anything goes: when the owners or
// the managed rows of any of their zones cannot be read, nothing is
// deleted at the provider, no row goes and the owner stays (its rows
// would otherwise go with it unread, and its records stay published for
// good).
TEST(RemoveOwners, AReadThatFailsDeletesNothing) {
  // A case breaks either the harness, through fail, or the owner lister, through owners_error. The
  // managed rows' error gains a prefix on its way out, while the lister's error is returned as it
  // is.
  struct Case {
    std::string name;
    std::function<void(Harness&)> fail;
    errs::Error owners_error;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"managed rows cannot be listed",
       [](Harness& h) { h.managed->FailList(errs::New("database is locked")); },
       {}, "list managed records: database is locked"},
      {"owners cannot be listed", [](Harness&) {},
       errs::New("list record owners: disk I/O error"), "list record owners: disk I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    TwoRecordsOfD1(h);
    auto z2 = h.AddZone("z2", "example.org");
    h.Have(z2, DDNS("d1"), "home", "203.0.113.1");  // m3, in a zone listed first or last
    c.fail(h);
    bool removed_owner = false;
    // The owner has records in two zones, so an engine that deleted zone by zone while still
    // reading could be caught with half of the work done.
    OwnerLister list = Owners({{DDNS("d1"), "z1"}, {DDNS("d1"), "z2"}});
    if (c.owners_error) {
      list = [&](const ctx::Context&) -> errs::Result<OwnerZones> { return errs::Fail(c.owners_error); };
    }
    auto got = h.engine->RemoveOwners(
        kCtx, list, [&](const ctx::Context&, const OwnerCleanup&) { removed_owner = true; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_FALSE(removed_owner);
    EXPECT_THAT(ManagedIDs(h), ::testing::ElementsAre("m1", "m2", "m3"));
    // The call count includes attempts that fail, so 0 means that no delete was even tried.
    EXPECT_EQ(h.Provider("p1")->CallCount(fakeprovider::Op::kDelete), 0);
    EXPECT_THAT(h.runs->Runs(), IsEmpty());
  }
}

// Where the caller leaves or the engine stops: before the lock is its own
// nothing happens; once the removal began it goes to its end, and the
// owner is deleted on a context of its own even when the engine stopping
// cut the provider calls short.
TEST(RemoveOwners, ACallerThatLeaves) {
  enum class Leaves {
    kBefore,
    kWhileWaiting,
    kEngineStoppedBefore,
    kEngineStopsWhileWaiting,
    kDuringTheCleanUp,
    kEngineStops,
    kEngineStopsAsARecordGoes
  };
  struct Case {
    std::string name;
    Leaves leaves;
  };
  const std::vector<Case> cases = {{"before it came", Leaves::kBefore},
                                   {"while it waits for a run", Leaves::kWhileWaiting},
                                   {"the engine stopped before it came", Leaves::kEngineStoppedBefore},
                                   {"the engine stops while it waits for a run", Leaves::kEngineStopsWhileWaiting},
                                   {"during the clean-up", Leaves::kDuringTheCleanUp},
                                   {"the engine stops during the clean-up", Leaves::kEngineStops},
                                   {"the engine stops as the provider removes a record",
                                    Leaves::kEngineStopsAsARecordGoes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto z = TwoRecordsOfD1(h);
    // Wanting what is already published gives the run in the waiting cases nothing to change for
    // d1, so m1 and m2 are still there to check afterwards.
    h.Want(z, DDNS("d1"), "home", "203.0.113.1");
    h.Want(z, DDNS("d1"), "home", "2001:db8::1", "AAAA");
    auto fake = h.Provider("p1");
    // The two contexts are cancelled separately: one stands for the caller's request, the other
    // for the life of the engine.
    auto [caller, leave] = ctx::WithCancel(kCtx);
    auto [lifetime, stop] = ctx::WithCancel(kCtx);
    h.engine->SetLifetime(lifetime);
    int listed = 0;
    // Unset means that the owner was never deleted; otherwise it tells whether the context given
    // for the deletion had already ended.
    std::optional<bool> remove_ctx_done;
    // A lister that reads as the database does: not on a context that ended.
    auto list = [&](const ctx::Context& lc) -> errs::Result<OwnerZones> {
      ++listed;
      if (errs::Error done = lc.Err()) return errs::Fail(errs::Wrap(done, "list record owners"));
      return OwnerZones{{DDNS("d1"), "z1"}};
    };
    auto remove = [&](const ctx::Context& rc, const OwnerCleanup&) { remove_ctx_done = rc.Done(); };
    errs::Result<OwnerCleanup> got = errs::Fail(errs::New("not called"));
    switch (c.leaves) {
      case Leaves::kBefore:
        leave();
        got = h.engine->RemoveOwners(caller, list, remove);
        break;
      case Leaves::kEngineStoppedBefore:
        stop();
        got = h.engine->RemoveOwners(caller, list, remove);
        break;
      case Leaves::kWhileWaiting:
      case Leaves::kEngineStopsWhileWaiting: {
        // This record is wanted but not published, so the run has to make a create call, and the
        // gate can hold it there with the lock taken.
        h.Want(z, DDNS("d2"), "office", "203.0.113.2");
        reconciletest::CallGate create(fake, fakeprovider::Op::kCreate);
        if (c.leaves == Leaves::kWhileWaiting) {
          // The hook fires as the removal begins to wait, so the caller leaves at exactly that
          // point without any sleep or timing.
          h.engine->SetLockWaitHook([leave = leave] { leave(); });
        } else {
          // The backend stops as the delete begins to wait, and the run it
          // waits for ends.
          h.engine->SetLockWaitHook([stop = stop, &create] {
            stop();
            create.Release();
          });
        }
        std::thread run([&] { (void)h.engine->Run(kCtx); });
        // Without this wait the removal could take the lock before the run does, and then nothing
        // would be waiting.
        create.Reached();
        got = h.engine->RemoveOwners(caller, list, remove);
        // When the caller leaves, the run is still held in its create call, and the join below
        // would hang without this release.
        create.Release();
        run.join();
        break;
      }
      case Leaves::kDuringTheCleanUp:
      case Leaves::kEngineStops: {
        reconciletest::CallGate first_delete(fake, fakeprovider::Op::kDelete);
        // The removal blocks in its first delete, so it needs a thread of its own. The result may
        // be read only after the join.
        std::thread removal([&] { got = h.engine->RemoveOwners(caller, list, remove); });
        first_delete.Reached();
        if (c.leaves == Leaves::kDuringTheCleanUp) {
          leave();
        } else {
          stop();
        }
        first_delete.Release();
        removal.join();
        break;
      }
      case Leaves::kEngineStopsAsARecordGoes:
        // The provider removes the first record although the stop came
        // during its call; later calls end with their context.
        fake->SetLatency(std::chrono::nanoseconds(1));
        // The fake is captured as a plain pointer, since a shared one stored inside the fake
        // itself would keep it alive for good.
        fake->SetSleeper([stop = stop, fake = fake.get()](const ctx::Context& sc, timeutil::Duration) {
          // The first delete stops the engine and still reports no error, so the record goes. A
          // later call that is not a delete may also see a count of 1, but its context has ended
          // by then and it gets that error.
          if (fake->CallCount(fakeprovider::Op::kDelete) == 1 && !sc.Done()) {
            stop();
            return errs::Error();
          }
          return sc.Err();
        });
        got = h.engine->RemoveOwners(caller, list, remove);
        break;
    }
    switch (c.leaves) {
      case Leaves::kBefore:
      case Leaves::kWhileWaiting:
        ASSERT_FALSE(got);
        EXPECT_TRUE(errs::Is(got.error(), ctx::Canceled()));
        // Not even the owners are read, so a caller that gives up before the lock is taken leaves
        // no trace.
        EXPECT_EQ(listed, 0);
        EXPECT_FALSE(remove_ctx_done.has_value()) << "the owner stays";
        EXPECT_THAT(ManagedIDs(h, DDNS("d1")), ::testing::ElementsAre("m1", "m2"));
        EXPECT_EQ(fake->CallCount(fakeprovider::Op::kDelete), 0);
        break;
      case Leaves::kEngineStoppedBefore:
      case Leaves::kEngineStopsWhileWaiting:
        ASSERT_FALSE(got);
        // A stopped engine has its own error, so callers can tell it from a request that was
        // cancelled.
        EXPECT_TRUE(errs::Is(got.error(), ErrEngineStopping())) << got.error().Message();
        EXPECT_EQ(listed, 0);
        EXPECT_FALSE(remove_ctx_done.has_value()) << "the owner stays";
        EXPECT_THAT(ManagedIDs(h, DDNS("d1")), ::testing::ElementsAre("m1", "m2"));
        EXPECT_EQ(fake->CallCount(fakeprovider::Op::kDelete), 0);
        break;
      case Leaves::kDuringTheCleanUp:
        ASSERT_TRUE(got) << got.error().Message();
        // Once the first delete is under way, the caller leaving no longer matters: the second
        // record goes as well.
        EXPECT_EQ(got->removed, 2);
        EXPECT_FALSE(got->first_error);
        // An unset optional is not equal to false, so this checks both that the owner was deleted
        // and that the context was still live.
        EXPECT_EQ(remove_ctx_done, false);
        EXPECT_THAT(h.managed->All(), IsEmpty());
        EXPECT_THAT(fake->Records("example.com"), IsEmpty());
        break;
      case Leaves::kEngineStops:
        ASSERT_TRUE(got) << got.error().Message();
        // The stop came while the first delete was held, so that call ended with its context and
        // neither record went. Both rows stay, ready for a later run.
        EXPECT_EQ(got->removed, 0);
        EXPECT_EQ(got->left_behind, 2);
        EXPECT_TRUE(errs::Is(got->first_error, ctx::Canceled()));
        EXPECT_EQ(remove_ctx_done, false) << "the owner still goes";
        EXPECT_THAT(ManagedIDs(h), ::testing::ElementsAre("m1", "m2"));
        break;
      case Leaves::kEngineStopsAsARecordGoes: {
        // What went is reported as gone, its row with it; the other is
        // left behind with its row.
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->removed, 1);
        EXPECT_EQ(got->left_behind, 1);
        ASSERT_THAT(got->kept, SizeIs(1));
        EXPECT_EQ(got->kept[0].id, "m2");
        EXPECT_EQ(remove_ctx_done, false);
        EXPECT_THAT(ManagedIDs(h), ::testing::ElementsAre("m2"));
        auto records = fake->Records("example.com");
        ASSERT_THAT(records, SizeIs(1));
        EXPECT_EQ(records[0].type, "AAAA");
        std::vector<std::string> results;
        for (const auto& run : h.runs->Runs()) results.push_back(run.status);
        // Only the record that went has a stored run. The one left behind after the stop added
        // none.
        EXPECT_THAT(results, ::testing::ElementsAre("succeeded"));
        break;
      }
    }
  }
}

}  // namespace detail_remote_test
}  // namespace reconcile
