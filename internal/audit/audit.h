// The audit trail: who changed what, and how DNS changes and
// reconciliation runs ended, kept in audit_events (the newest 2000 events).
//
// AuditStore validates, writes, trims and lists events; Recorder completes
// an event with a fresh ID, the current time and the default actor, and
// offers one operation per kind of event. Every error here is plain (no
// kind). Recording is a side effect: callers log a failure and carry on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/ident/ident.h"
#include "internal/timeutil/timeutil.h"

namespace audit {

// The actor of events that name none.
inline constexpr std::string_view kDefaultActor = "local-admin";
// How many events the table keeps.
inline constexpr int64_t kMaxEvents = 2000;
// The page size of a listing that asks for none.
inline constexpr int64_t kDefaultPageSize = 50;
// Removes every event that is not among the newest ones (the bound count),
// oldest first in the order occurred_at, then id. It counts the table and
// reads the oldest events off the index on (occurred_at, id), so it sorts
// nothing however large the table is.
inline constexpr std::string_view kTrimStatement =
    "DELETE FROM audit_events WHERE rowid IN (SELECT rowid FROM audit_events "
    "ORDER BY occurred_at, id LIMIT max(0, (SELECT COUNT(*) FROM audit_events) - ?))";

// Event results.
inline constexpr std::string_view kResultSucceeded = "succeeded";
inline constexpr std::string_view kResultPartial = "partial";
inline constexpr std::string_view kResultFailed = "failed";
inline constexpr std::string_view kResultBlocked = "blocked";
inline constexpr std::string_view kResultSkipped = "skipped";

// One stored event. Empty texts are stored as NULL and read back empty.
struct AuditEvent {
  std::string id;                // "id": 32 lower-case hexadecimal characters
  timeutil::Time occurred_at{};  // "occurred_at": UTC time text
  std::string actor;             // "actor"
  std::string action;            // "action": "source.create", "dns.update", ...
  std::string resource;          // "resource"
  std::string resource_id;       // "resource_id"
  std::string result;            // "result": succeeded, partial, failed, blocked or skipped
  std::string detail;            // "detail", left out when empty
  std::string metadata;          // "metadata", left out when empty
  std::string run_id;            // "run_id", left out when empty
  std::string action_id;         // "action_id", left out when empty

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};
void to_json(nlohmann::ordered_json& j, const AuditEvent& event);

// A listing request: empty texts and unset times do not filter; both time
// bounds are inclusive.
struct AuditQuery {
  std::string action;
  std::string resource;
  std::string result;
  timeutil::Time from{};
  timeutil::Time to{};
  int64_t limit = 0;   // 0 or less: 50
  int64_t offset = 0;  // negative: 0
};

struct AuditPage {
  std::vector<AuditEvent> events;  // newest first
  int64_t total = 0;               // events matching the filters, regardless of paging
};

class AuditStore;
// Refuses a missing handle with "audit store database must not be nil".
errs::Result<AuditStore> NewAuditStore(std::shared_ptr<database::DB> db);

class AuditStore {
 public:
  // Validates and inserts the event, then trims the table to the newest
  // 2000 events (by time text, then ID). A failed trim is not reported.
  errs::Status Record(const ctx::Context& c, const AuditEvent& event) const;
  // One page of the matching events, newest first, and their total.
  errs::Result<AuditPage> List(const ctx::Context& c, const AuditQuery& query) const;

 private:
  friend errs::Result<AuditStore> NewAuditStore(std::shared_ptr<database::DB> db);
  explicit AuditStore(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  std::shared_ptr<database::DB> db_;
};

// What a caller records; the recorder adds the ID and the time.
struct Event {
  std::string actor;  // empty: the recorder's actor
  std::string action;
  std::string resource;
  std::string resource_id;
  std::string result;
  std::string detail;
  std::string metadata;
  std::string run_id;
  std::string action_id;
};

class Recorder;
// A recorder over the store with the actor "local-admin", the system clock
// and the secure random source; a missing store is refused with "audit
// recorder store must not be nil".
errs::Result<Recorder> NewRecorder(std::shared_ptr<const AuditStore> store);

class Recorder {
 public:
  // Completes the event and stores it.
  errs::Status Record(const ctx::Context& c, const Event& event) const;

  errs::Status Login(const ctx::Context& c) const;
  errs::Status Logout(const ctx::Context& c) const;
  errs::Status SourceCreate(const ctx::Context& c, std::string_view source_id) const;
  errs::Status SourceDelete(const ctx::Context& c, std::string_view source_id) const;
  // "credential.update" on the resource "credential" when the credential
  // changed, else "source.update"; the resource ID is the source's.
  errs::Status SourceUpdate(const ctx::Context& c, std::string_view source_id, bool credential_changed) const;
  errs::Status ProviderCreate(const ctx::Context& c, std::string_view provider_id) const;
  errs::Status ProviderDelete(const ctx::Context& c, std::string_view provider_id) const;
  // A "credential.update" event first when the credential changed, then
  // always "provider.update"; a failed first recording ends the operation.
  errs::Status ProviderUpdate(const ctx::Context& c, std::string_view provider_id, bool credential_changed) const;
  errs::Status ZoneChange(const ctx::Context& c, std::string_view zone_id) const;
  errs::Status NodePublicationChange(const ctx::Context& c, std::string_view publication_id) const;
  errs::Status DDNSRecordChange(const ctx::Context& c, std::string_view record_id) const;
  // One DNS change of a run: action "dns.<operation>" on the resource "dns".
  // The detail is the detail text with the first message in full-width
  // parentheses after it (the message alone without detail text).
  errs::Status DNS(const ctx::Context& c, std::string_view run_id, std::string_view action_id,
                   std::string_view resource_id, std::string_view detail_text, std::string_view operation,
                   std::string_view result, const std::vector<std::string>& messages) const;
  // The end of a full run; the detail is the first message, if any.
  errs::Status Reconcile(const ctx::Context& c, std::string_view run_id, std::string_view result,
                         const std::vector<std::string>& messages) const;

  // Fixes event times to another clock; null restores the system clock.
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }
  // Takes event IDs from another random source; null restores the secure one.
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }

 private:
  friend errs::Result<Recorder> NewRecorder(std::shared_ptr<const AuditStore> store);
  explicit Recorder(std::shared_ptr<const AuditStore> store);

  // A succeeded event of the given action on the resource.
  errs::Status Simple(const ctx::Context& c, std::string_view action, std::string_view resource,
                      std::string_view resource_id) const;

  std::shared_ptr<const AuditStore> store_;
  std::string actor_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<ident::Random> random_;
};

}  // namespace audit
