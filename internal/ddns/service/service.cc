/*
 * Keeps DDNS records in the database, shows them as views and turns them into the desired DNS
 * state. Create, Update and Restore run the same check, prepare, inside the transaction that
 * writes, then answer with a fresh Get. Get and List build views through ViewOf, and
 * BuildDesiredRecords collects records and holds through Contribute; both paths look up sources,
 * zones and snapshots through a Referenced made for that one call. List and BuildDesiredRecords
 * must fill it with ListRows before the first lookup, or each row is read on its own. Adopt takes
 * a separate path that also lists the provider's records, and works only once
 * SetAdoptionDependencies has supplied its two dependencies.
 */
#include "internal/ddns/service/service.h"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/dnsname/dnsname.h"
#include "internal/dnsrecord/actual.h"
#include "internal/dnszone/dnszone.h"
#include "internal/source/wanip/config.h"
#include "internal/text/text.h"

namespace ddns::service {

namespace detail_ddns_service {

// The largest signed 32-bit value, 2^31 - 1. The limit itself is accepted by prepare; 2147483648
// is refused.
constexpr int64_t kMaxTTL = 2147483647;

// A default-built time stands for "not set" in the stored rows, so this test comes before a time
// is copied into an optional of the view.
bool IsZero(timeutil::Time t) { return t == timeutil::Time{}; }
bool Retired(const repository::DDNSRecord& r) { return !IsZero(r.retired_at); }
// Tells a row that does not exist from a read that failed. Snapshot, Contribute and Adopt answer
// the two differently, so a store must report a missing row with this kind.
bool IsNotFound(const errs::Error& err) { return apperror::KindOf(err) == apperror::kNotFound; }

errs::Error Validation(std::string message) { return apperror::New(apperror::kValidation, std::move(message)); }
errs::Error Conflict(std::string message) { return apperror::New(apperror::kConflict, std::move(message)); }

// The WAN probe settings of a source, which must be a valid WAN-address
// source.
errs::Result<source::wanip::Config> DecodeSourceConfig(const repository::Source& src) {
  // The type is tested before the config is parsed, so a source of another type is refused for its
  // type and not for a config that was never meant to parse.
  if (src.type != repository::kSourceTypeWANIP) return errs::Fail(Validation("DDNS record requires a wan-ip source"));
  auto config = source::wanip::ParseConfig(src.config);
  // The parser's own error is replaced by a fixed message, while a failure of Validate below keeps
  // its error as the message.
  if (!config) return errs::Fail(Validation("invalid wan-ip source config"));
  if (auto st = config->Validate(); !st) return errs::Fail(apperror::New(apperror::kValidation, st.error()));
  return *config;
}

// IPv4 for "A", IPv6 for any other type.
bool FamilyEnabled(const source::wanip::Config& config, std::string_view record_type) {
  // The comparison is exact, so a lower-case "a" would count as IPv6. Callers pass the type as
  // NormalizeRecord left it, in upper case.
  return record_type == dnsrecord::kRecordTypeA ? config.ipv4.enabled : config.ipv6.enabled;
}

// The snapshot's address of the record type's family, if it has one.
const std::optional<netip::Addr>& SnapshotAddress(const repository::PublicAddressSnapshot& snapshot,
                                                  std::string_view record_type) {
  // The fallback is the opposite of FamilyEnabled: here any type but "AAAA" gets IPv4. The two
  // agree for "A" and "AAAA", the only types NormalizeRecord lets through, so a further type needs
  // both changed. The result refers into the snapshot, which must outlive it.
  return record_type == dnsrecord::kRecordTypeAAAA ? snapshot.ipv6 : snapshot.ipv4;
}

struct NameAndType {
  std::string name;
  std::string type;
};

// The complete, normalised name inside the zone's record base and the
// canonical type. Names are not held to the DNS label rules, but one that
// holds a control character (looked for in the name as sent, before any
// trimming) or white space inside is refused: the provider would get it as
// it stands.
errs::Result<NameAndType> NormalizeRecord(std::string_view raw_name, std::string_view raw_type,
                                          const dnszone::Zone& zone) {
  if (text::HasControl(raw_name)) return errs::Fail(Validation("record name must not contain control characters"));
  std::string name(text::TrimSpace(raw_name));
  if (name.empty()) return errs::Fail(Validation("record name is required"));
  if (text::HasSpace(name)) return errs::Fail(Validation("record name must not contain white space"));
  const std::string base = dnszone::RecordBase(zone);
  // Only a name without any dot is completed: with base "example.com", "home" becomes
  // "home.example.com", while "home." already holds a dot and goes on unchanged.
  if (name.find('.') == std::string::npos) name += "." + base;
  auto normalized = dnsname::NormalizeFQDN(name);
  if (!normalized) {
    return errs::Fail(apperror::New(apperror::kValidation, errs::Wrap(normalized.error(), "invalid record name")));
  }
  name = std::move(*normalized);
  // The name must be the base itself or end in the base right after a dot. With base "example.com"
  // (11 characters), "badexample.com" has 'd' at index 14 - 11 - 1 = 2 and is outside;
  // "a.example.com" has '.' at index 1 and is inside. The size test comes first because it keeps
  // that index from wrapping below zero.
  const bool inside = name == base || (name.size() > base.size() && text::HasSuffix(name, base) &&
                                       name[name.size() - base.size() - 1] == '.');
  if (!inside) {
    return errs::Fail(apperror::Newf(apperror::kValidation, "record name is outside the DNS zone record prefix {}",
                                     text::Quote(base)));
  }
  // Trimmed and upper-cased here, so " aaaa " is stored as "AAAA" and later code can compare types
  // exactly.
  std::string type = text::AsciiToUpper(text::TrimSpace(raw_type));
  if (type != dnsrecord::kRecordTypeA && type != dnsrecord::kRecordTypeAAAA) {
    return errs::Fail(Validation("DDNS record type must be A or AAAA"));
  }
  return NameAndType{std::move(name), std::move(type)};
}

// A provider name as adoption compares it: without one trailing dot.
std::string_view WithoutTrailingDot(std::string_view name) {
  // The empty test is needed because back() on an empty view is undefined. Just one dot goes:
  // "a.example.com.." keeps its first.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

template <typename J>
J TimeOrNull(const std::optional<timeutil::Time>& t) {
  if (!t) return J(nullptr);
  return J(timeutil::FormatRFC3339(*t));
}

// The members of a JSON object written in order, each key once: an
// insertion-ordered object takes them at its end without looking for an
// earlier member of the same key (lists write thousands of views).
template <typename J>
class Members {
 public:
  // The comma expression first makes j an empty object and then binds its storage, so whatever j
  // held before is lost. Assigning to j again while this object lives would leave the reference
  // dangling. The 28 is the number of keys ViewToJson writes at most; raise it with a new key to
  // avoid a reallocation. A std::map has no reserve, so the line drops out for plain json.
  explicit Members(J& j) : members_((j = J::object(), j.template get_ref<typename J::object_t&>())) {
    if constexpr (requires { members_.reserve(size_t{1}); }) members_.reserve(28);
  }
  void Put(const char* key, J value) {
    // The ordered object is a vector underneath, and calling the vector's own emplace_back skips
    // the search through all earlier keys. Nothing catches a repeated key on this branch: it would
    // appear twice in the output. The std::map branch keeps the first value instead.
    if constexpr (requires { typename J::object_t::Container; }) {
      members_.J::object_t::Container::emplace_back(key, std::move(value));
    } else {
      members_.emplace(key, std::move(value));
    }
  }
  void PutIfNotEmpty(const char* key, const std::string& value) {
    if (!value.empty()) Put(key, J(value));
  }

 private:
  typename J::object_t& members_;
};

// The order of the Put calls is the key order for ordered_json; plain json sorts its keys. Unset
// times come out in two ways: TimeOrNull writes the key with null, while the calls behind an if
// leave the key out, so moving a field from one form to the other changes the answer clients see.
template <typename J>
void ViewToJson(J& j, const View& v) {
  Members<J> m(j);
  m.Put("id", J(v.id));
  m.Put("source_id", J(v.source_id));
  m.Put("source_name", J(v.source_name));
  m.Put("zone_id", J(v.zone_id));
  m.Put("zone_name", J(v.zone_name));
  m.Put("provider_id", J(v.provider_id));
  m.Put("record_name", J(v.record_name));
  m.Put("record_type", J(v.record_type));
  m.Put("ttl", J(v.ttl));
  m.Put("enabled", J(v.enabled));
  m.Put("retired_at", TimeOrNull<J>(v.retired_at));
  m.PutIfNotEmpty("current_ipv4", v.current_ipv4);
  m.PutIfNotEmpty("current_ipv6", v.current_ipv6);
  m.PutIfNotEmpty("current_ip", v.current_ip);
  if (v.last_sync_at) m.Put("last_sync_at", J(timeutil::FormatRFC3339(*v.last_sync_at)));
  m.PutIfNotEmpty("last_sync_status", v.last_sync_status);
  m.PutIfNotEmpty("last_error", v.last_error);
  if (v.last_read_at) m.Put("last_read_at", J(timeutil::FormatRFC3339(*v.last_read_at)));
  m.PutIfNotEmpty("read_status", v.read_status);
  m.PutIfNotEmpty("read_error", v.read_error);
  m.Put("managed", J(v.managed));
  m.Put("safe_delete", J(v.safe_delete));
  m.Put("stale_at", TimeOrNull<J>(v.stale_at));
  m.Put("pending_delete_at", TimeOrNull<J>(v.pending_delete_at));
  m.Put("delete_eligible_at", TimeOrNull<J>(v.delete_eligible_at));
  m.Put("status", J(v.status));
  m.Put("created_at", J(timeutil::FormatRFC3339(v.created_at)));
  m.Put("updated_at", J(timeutil::FormatRFC3339(v.updated_at)));
}

// Rows of one table by ID: every row from one listing when it worked,
// else each row read on its own when first asked for (and kept), so a
// record sees the answer, or the failure, that a read of its own gives.
template <typename Row>
class RowsByID {
 public:
  template <typename KeyOf>
  void Fill(errs::Result<std::vector<Row>> listed, KeyOf key_of) {
    // A failed listing is dropped without a report. The map stays empty and listed_ false, so
    // later lookups read row by row and meet the error themselves if it persists.
    if (!listed) return;
    listed_ = true;
    for (Row& row : *listed) {
      // The key is copied out before the row is moved. Within one emplace call the order of the
      // two is not fixed, and the key could be taken from an emptied row.
      std::string key(key_of(row));
      rows_.emplace(std::move(key), std::move(row));
    }
  }
  // When true, a row that Known does not find was absent from the listing, which Snapshot takes as
  // a final answer.
  bool Listed() const { return listed_; }
  // The row with id as listed or read so far; nullptr when there is none.
  const Row* Known(std::string_view id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : &it->second;
  }

  // A row missing from a successful listing is still read on its own, so a missing source or zone
  // gives the store's own error. Failures are not kept, and the next lookup of that ID reads
  // again. The returned pointer stays valid while more rows are added, because std::map does not
  // move its nodes.
  template <typename Read>
  errs::Result<const Row*> Find(std::string_view id, const Read& read) {
    if (const Row* known = Known(id)) return known;
    auto row = read(id);
    if (!row) return errs::Fail(row.error());
    return &rows_.emplace(std::string(id), std::move(*row)).first->second;
  }

 private:
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, Row, std::less<>> rows_;
  bool listed_ = false;
};

// What the records refer to: sources, zones, public-address snapshots
// and the summaries of their managed DNS records. Made for one record, it
// reads each row when asked; made for many (List), it reads each table in
// one query first, so the number of queries does not grow with the
// records.
class Referenced {
 public:
  // Keeps references to the context and the stores, not copies, so the object must not outlive the
  // call that made it.
  Referenced(const ctx::Context& c, const repository::SourceStore& sources, const repository::ZoneStore& zones,
             const repository::PublicAddressSnapshotStore& snapshots, const repository::DDNSRecordStore& records)
      : c_(c), sources_(sources), zones_(zones), snapshots_(snapshots), records_(records) {}

  // Lists the sources, zones and snapshots, one query each.
  void ListRows() {
    sources_rows_.Fill(sources_.List(c_), [](const repository::Source& s) { return s.id; });
    zones_rows_.Fill(zones_.List(c_), [](const dnszone::Zone& z) { return z.id; });
    // Keyed by source ID, not by an ID of the snapshot, because Snapshot is asked with the source
    // of a record.
    snapshot_rows_.Fill(snapshots_.List(c_),
                        [](const repository::PublicAddressSnapshot& s) { return s.source_id; });
  }
  // Reads the summaries of every record's managed DNS records in one query.
  void ListManagedStates() {
    // If the query fails, states_ stays unset and ManagedState asks for each record separately.
    if (auto states = records_.ManagedStates(c_)) states_ = std::move(*states);
  }

  errs::Result<const repository::Source*> Source(std::string_view id) {
    return sources_rows_.Find(id, [this](std::string_view key) { return sources_.Get(c_, key); });
  }
  errs::Result<const dnszone::Zone*> Zone(std::string_view id) {
    return zones_rows_.Find(id, [this](std::string_view key) { return zones_.Get(c_, key); });
  }
  // The source's snapshot; nullptr when it has none.
  errs::Result<const repository::PublicAddressSnapshot*> Snapshot(std::string_view source_id) {
    // After a listing, a source without a snapshot is answered with nullptr and costs no query.
    // Going through Find would read once more for each record of such a source.
    if (snapshot_rows_.Listed()) return snapshot_rows_.Known(source_id);
    auto found = snapshot_rows_.Find(source_id, [this](std::string_view key) { return snapshots_.Get(c_, key); });
    if (!found) {
      // Having no snapshot is a normal state, so only this kind of error becomes nullptr; any
      // other reaches the caller as a failure.
      if (IsNotFound(found.error())) return nullptr;
      return errs::Fail(found.error());
    }
    return *found;
  }
  // The summary of the record's managed DNS records.
  errs::Result<repository::ManagedState> ManagedState(std::string_view record_id) {
    if (!states_) return records_.ManagedState(c_, record_id);
    if (auto it = states_->find(record_id); it != states_->end()) return it->second;
    // The summaries were read and hold nothing for this record, so it gets a default-built state
    // without another query.
    return repository::ManagedState{};
  }

 private:
  const ctx::Context& c_;
  const repository::SourceStore& sources_;
  const repository::ZoneStore& zones_;
  const repository::PublicAddressSnapshotStore& snapshots_;
  const repository::DDNSRecordStore& records_;
  RowsByID<repository::Source> sources_rows_;
  RowsByID<dnszone::Zone> zones_rows_;
  RowsByID<repository::PublicAddressSnapshot> snapshot_rows_;
  // Unset means "not listed", which differs from a listed but empty map: the first leads to a
  // query per record, the second to the default state.
  std::optional<std::map<std::string, repository::ManagedState, std::less<>>> states_;
};

// The view of one record.
errs::Result<View> ViewOf(const repository::DDNSRecord& r, Referenced& refs, timeutil::Duration grace);

// Each source's decoded configuration, decoded once per build.
using SourceConfigs = std::map<std::string, errs::Result<source::wanip::Config>, std::less<>>;

// One record's share of the contribution: adds a record or a hold, or
// nothing; an error fails the whole build.
errs::Status Contribute(const repository::DDNSRecord& r, Referenced& refs, SourceConfigs& configs,
                        dnsrecord::Contributions& out);

}  // namespace detail_ddns_service

namespace dds = detail_ddns_service;

// Tests presence, not value: an input holding only enabled = false or ttl = 0 is a real change and
// not empty.
bool UpdateInput::Empty() const { return !record_name && !record_type && !ttl && !enabled; }

void to_json(nlohmann::ordered_json& j, const View& view) { dds::ViewToJson(j, view); }
void to_json(nlohmann::json& j, const View& view) { dds::ViewToJson(j, view); }

errs::Result<std::shared_ptr<Manager>> NewManager(
    std::shared_ptr<const repository::DDNSRecordStore> records,
    std::shared_ptr<const repository::PublicAddressSnapshotStore> snapshots,
    std::shared_ptr<const repository::SourceStore> sources, std::shared_ptr<const repository::ZoneStore> zones) {
  // The two adoption dependencies are not asked for here; Adopt tests for them itself, and
  // everything else works without them.
  if (!records || !snapshots || !sources || !zones) {
    return errs::Fail(errs::New("DDNS manager dependencies must not be nil"));
  }
  // The constructor is private and open only to this friend, which is why std::make_shared cannot
  // be used.
  return std::shared_ptr<Manager>(
      new Manager(std::move(records), std::move(snapshots), std::move(sources), std::move(zones)));
}

timeutil::Time Manager::currentTime() const {
  if (clock_) return clock_->Now();
  return timeutil::SystemClock().Now();
}

errs::Result<std::string> Manager::newID() const {
  if (random_) return ident::NewID(*random_);
  ident::SecureRandom secure;
  return ident::NewID(secure);
}

// Works on a copy and returns it with trimmed IDs, the complete name and the canonical type;
// Create and Update store that copy, Restore uses only the verdict. The first failing check
// decides the error: IDs, source, source config, zone, name and type, family, TTL. The source and
// zone are read through tx, so they are checked in the same transaction that writes the record.
errs::Result<repository::DDNSRecord> Manager::prepare(const ctx::Context& c, database::Tx& tx,
                                                      const repository::DDNSRecord& record) const {
  repository::DDNSRecord r = record;
  r.source_id = std::string(text::TrimSpace(r.source_id));
  r.zone_id = std::string(text::TrimSpace(r.zone_id));
  if (r.source_id.empty() || r.zone_id.empty()) {
    return errs::Fail(dds::Validation("source ID and zone ID are required"));
  }
  auto src = sources_->GetTx(c, &tx, r.source_id);
  if (!src) return errs::Fail(src.error());
  auto config = dds::DecodeSourceConfig(*src);
  if (!config) return errs::Fail(config.error());
  auto zone = zones_->GetTx(c, &tx, r.zone_id);
  if (!zone) return errs::Fail(zone.error());
  auto normalized = dds::NormalizeRecord(r.record_name, r.record_type, *zone);
  if (!normalized) return errs::Fail(normalized.error());
  r.record_name = std::move(normalized->name);
  r.record_type = std::move(normalized->type);
  // A disabled record may name a family the source does not probe.
  if (r.enabled && !dds::Retired(r) && !dds::FamilyEnabled(*config, r.record_type)) {
    return errs::Fail(apperror::Newf(apperror::kValidation, "wan-ip source does not enable {}", r.record_type));
  }
  // Zero is valid and is stored as zero; Contribute replaces it with the zone's default, so a
  // later change of that default reaches the record.
  if (r.ttl < 0 || r.ttl > dds::kMaxTTL) return errs::Fail(dds::Validation("DDNS record TTL is invalid"));
  return r;
}

// A source or zone that cannot be read fails the view, even when it is merely gone. This is
// stricter than Contribute, which turns the same cases into a hold or a skip.
errs::Result<View> dds::ViewOf(const repository::DDNSRecord& r, Referenced& refs, timeutil::Duration grace) {
  auto src = refs.Source(r.source_id);
  if (!src) return errs::Fail(src.error());
  auto zone = refs.Zone(r.zone_id);
  if (!zone) return errs::Fail(zone.error());
  auto state = refs.ManagedState(r.id);
  if (!state) return errs::Fail(state.error());

  const bool retired = Retired(r);
  View v;
  v.id = r.id;
  v.source_id = r.source_id;
  v.source_name = (*src)->name;
  v.zone_id = r.zone_id;
  v.zone_name = (*zone)->name;
  v.provider_id = (*zone)->provider_id;
  v.record_name = r.record_name;
  v.record_type = r.record_type;
  v.ttl = r.ttl;
  // A retired row may still have its enabled flag set; the view reports false for it, and the
  // status below builds on this value.
  v.enabled = r.enabled && !retired;
  if (retired) v.retired_at = r.retired_at;
  if (!IsZero((*src)->last_sync_at)) v.last_sync_at = (*src)->last_sync_at;
  v.last_sync_status = (*src)->last_sync_status;
  v.last_error = (*src)->last_error;
  // The read fields repeat the source's last sync status and error under a second pair of keys;
  // last_read_at differs, as it comes from the snapshot.
  v.read_status = (*src)->last_sync_status;
  v.read_error = (*src)->last_error;
  v.managed = state->managed;
  v.safe_delete = state->safe_delete;
  // With stale_at at 10:00 and a grace of 24 hours, delete_eligible_at is 10:00 the next day. With
  // no grace set it stays unset, although stale_at is shown.
  if (!IsZero(state->stale_at)) {
    v.stale_at = state->stale_at;
    if (grace > timeutil::Duration::zero()) v.delete_eligible_at = state->stale_at + grace;
  }
  if (!IsZero(state->pending_delete_at)) v.pending_delete_at = state->pending_delete_at;
  v.created_at = r.created_at;
  v.updated_at = r.updated_at;

  auto snapshot = refs.Snapshot(r.source_id);
  if (!snapshot) return errs::Fail(snapshot.error());
  if (const repository::PublicAddressSnapshot* found = *snapshot) {
    v.last_read_at = found->captured_at;
    if (found->ipv4) v.current_ipv4 = found->ipv4->String();
    if (found->ipv6) v.current_ipv6 = found->ipv6->String();
  }
  // Empty when there is no snapshot or it lacks the family of this record, even if the other
  // family has an address.
  v.current_ip = r.record_type == dnsrecord::kRecordTypeA ? v.current_ipv4 : v.current_ipv6;

  // The first match wins, so an enabled record whose state says safe_delete shows "safe_delete",
  // and retirement hides both.
  if (retired) {
    v.status = kStatusRetired;
  } else if (state->safe_delete) {
    v.status = kStatusSafeDelete;
  } else if (v.enabled) {
    v.status = kStatusEnabled;
  } else {
    v.status = kStatusDisabled;
  }
  return v;
}

errs::Result<View> Manager::Create(const ctx::Context& c, const CreateInput& input) const {
  auto id = newID();
  if (!id) return errs::Fail(errs::Wrap(id.error(), "create DDNS record ID"));
  repository::DDNSRecord r{
      .id = *id,
      .source_id = input.source_id,
      .zone_id = input.zone_id,
      .record_name = input.record_name,
      .record_type = input.record_type,
      .ttl = input.ttl,
      .enabled = input.enabled,
  };
  auto st = records_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    // r keeps the input as it was sent; only the prepared copy is written, and prepare leaves the
    // ID alone, so r.id still finds the row afterwards.
    auto prepared = prepare(c, tx, r);
    if (!prepared) return errs::Fail(prepared.error());
    return records_->CreateTx(c, &tx, *prepared);
  });
  if (!st) return errs::Fail(st.error());
  // The record is stored: what it looks like is read whether or not the
  // caller is still there.
  auto [after, done] = ctx::Detached(c);
  return Get(after, r.id);
}

errs::Result<View> Manager::Get(const ctx::Context& c, std::string_view id) const {
  auto r = records_->Get(c, id);
  if (!r) return errs::Fail(r.error());
  // Nothing is listed for a single record: each lookup reads just the row it needs.
  dds::Referenced refs(c, *sources_, *zones_, *snapshots_, *records_);
  return dds::ViewOf(*r, refs, grace_);
}

errs::Result<std::vector<View>> Manager::List(const ctx::Context& c) const {
  auto records = records_->List(c);
  if (!records) return errs::Fail(records.error());
  std::vector<View> views;
  // Returns before the listings, so an empty table costs one query.
  if (records->empty()) return views;
  dds::Referenced refs(c, *sources_, *zones_, *snapshots_, *records_);
  // Both listings must come before the first ViewOf. When they succeed and hold every row referred
  // to, 1000 records take five queries: records, sources, zones, snapshots and managed states.
  refs.ListRows();
  refs.ListManagedStates();
  views.reserve(records->size());
  for (const repository::DDNSRecord& r : *records) {
    auto v = dds::ViewOf(r, refs, grace_);
    // One record that cannot be shown fails the whole list; no partial list is returned.
    if (!v) return errs::Fail(v.error());
    views.push_back(std::move(*v));
  }
  return views;
}

errs::Result<View> Manager::Update(const ctx::Context& c, std::string_view id, const UpdateInput& input) const {
  if (input.Empty()) return errs::Fail(dds::Validation("DDNS record update must include at least one field"));
  // The present fields go on top of the record as it is stored when the
  // change is written, checked and written in one transaction: a change
  // of other fields that landed meanwhile stays.
  std::string stored_id;
  auto st = records_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto stored = records_->GetTx(c, &tx, id);
    if (!stored) return errs::Fail(stored.error());
    // Tested on the row read inside the transaction, so a record retired just before the write is
    // refused too.
    if (dds::Retired(*stored)) return errs::Fail(dds::Conflict("cannot update a retired DDNS record"));
    repository::DDNSRecord r = std::move(*stored);
    if (input.record_name) r.record_name = *input.record_name;
    if (input.record_type) r.record_type = *input.record_type;
    if (input.ttl) r.ttl = *input.ttl;
    if (input.enabled) r.enabled = *input.enabled;
    // The merged record is checked as a whole, so changing only the TTL still fails if, say, the
    // source no longer probes the family of an enabled record.
    auto prepared = prepare(c, tx, r);
    if (!prepared) return errs::Fail(prepared.error());
    // Carried out of the transaction so that the final read uses the ID of the row that was
    // written.
    stored_id = prepared->id;
    return records_->UpdateTx(c, &tx, *prepared);
  });
  if (!st) return errs::Fail(st.error());
  auto [after, done] = ctx::Detached(c);
  return Get(after, stored_id);
}

errs::Status Manager::Delete(const ctx::Context& c, std::string_view id) const {
  // Read first so that an unknown ID is answered with the store's read error; the delete then uses
  // the stored ID, not the text the caller sent.
  auto stored = records_->Get(c, text::TrimSpace(id));
  if (!stored) return errs::Fail(stored.error());
  return records_->Delete(c, stored->id);
}

errs::Status dds::Contribute(const repository::DDNSRecord& r, Referenced& refs, SourceConfigs& configs,
                             dnsrecord::Contributions& out) {
  // Returning OK with nothing added differs from a hold: the record then has no say in the desired
  // state, and its provider record may be planned for deletion. Only retired records and those
  // whose zone is gone or disabled end this way.
  if (Retired(r)) return {};
  auto found_zone = refs.Zone(r.zone_id);
  if (!found_zone) {
    // A zone that is gone publishes nothing. Any other read failure must
    // fail the build: skipping would plan the deletion of the record.
    if (IsNotFound(found_zone.error())) return {};
    return errs::Fail(
        errs::Wrap(found_zone.error(), fmt::format("read zone of DDNS record {}", text::Quote(r.id))));
  }
  const dnszone::Zone& zone = **found_zone;
  if (!zone.enabled) return {};

  const dnsrecord::OwnerRef owner{std::string(dnsrecord::kOwnerKindDDNSRecord), r.id};
  // Returns an OK status so that each test below can add its hold and leave in one statement. The
  // first failing test gives the reason: a disabled record on a disabled source reports the
  // record.
  auto hold = [&](std::string_view reason) {
    out.holds.push_back(dnsrecord::Hold{owner, zone.id, r.record_type, r.record_name, std::string(reason)});
    return errs::Status{};
  };
  if (!r.enabled) return hold(kHoldRecordDisabled);
  auto src = refs.Source(r.source_id);
  // Any failure to read the source becomes a hold, not only a missing row, so one unreadable
  // source does not stop the build for the other records.
  if (!src) return hold(kHoldSourceUnavailable);
  if (!(*src)->enabled) return hold(kHoldSourceDisabled);
  auto config = configs.find(r.source_id);
  // The failed decodes are kept as well, so ten records of one source with a broken config parse
  // it once and all get the same hold.
  if (config == configs.end()) config = configs.emplace(r.source_id, DecodeSourceConfig(**src)).first;
  if (!config->second) return hold(kHoldSourceConfigInvalid);
  if (!FamilyEnabled(*config->second, r.record_type)) return hold(kHoldFamilyDisabled);
  auto snapshot = refs.Snapshot(r.source_id);
  // A failed read stops the build, while a source that simply has no snapshot yet gives a hold.
  if (!snapshot) return errs::Fail(snapshot.error());
  if (*snapshot == nullptr) return hold(kHoldNoSnapshot);
  const std::optional<netip::Addr>& address = SnapshotAddress(**snapshot, r.record_type);
  if (!address) return hold(kHoldSnapshotFamilyMissing);
  // Reached only when every test has passed. The TTL is settled here: 0 with a zone default of 300
  // gives 300, and 60 stays 60.
  out.records.push_back(dnsrecord::DesiredRecord{
      .owner = owner,
      .provider_id = zone.provider_id,
      .zone_id = zone.id,
      .name = r.record_name,
      .type = r.record_type,
      .value = address->String(),
      .ttl = r.ttl == 0 ? zone.default_ttl : r.ttl,
  });
  return {};
}

errs::Result<dnsrecord::Contributions> Manager::BuildDesiredRecords(const ctx::Context& c) const {
  auto records = records_->List(c);
  if (!records) return errs::Fail(records.error());
  dnsrecord::Contributions out;
  if (records->empty()) return out;
  dds::Referenced refs(c, *sources_, *zones_, *snapshots_, *records_);
  // The managed states are left unlisted because Contribute does not ask for them.
  refs.ListRows();
  dds::SourceConfigs configs;
  for (const repository::DDNSRecord& r : *records) {
    // An error discards everything gathered so far, so the caller never takes a partial set for
    // the complete one.
    if (auto st = dds::Contribute(r, refs, configs, out); !st) return errs::Fail(st.error());
  }
  return out;
}

errs::Status Manager::Retire(const ctx::Context& c, std::string_view id) const { return records_->Retire(c, id); }

errs::Result<View> Manager::Restore(const ctx::Context& c, std::string_view id) const {
  const std::string trimmed(text::TrimSpace(id));
  auto st = records_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto stored = records_->GetTx(c, &tx, trimmed);
    if (!stored) return errs::Fail(stored.error());
    repository::DDNSRecord candidate = *stored;
    // The check must see the record as it will be after the restore. With its old flags, prepare
    // would skip the family test.
    candidate.enabled = true;
    candidate.retired_at = {};
    // Only the verdict counts; the prepared copy is dropped, and the writes below start from the
    // stored row.
    if (auto prepared = prepare(c, tx, candidate); !prepared) return errs::Fail(prepared.error());
    // Three cases follow: a retired row goes through RestoreTx, a live and enabled one needs no
    // write and still succeeds, and a live but disabled one is only switched on.
    if (dds::Retired(*stored)) return records_->RestoreTx(c, &tx, stored->id);
    if (stored->enabled) return {};
    repository::DDNSRecord revived = *stored;
    revived.enabled = true;
    return records_->UpdateTx(c, &tx, revived);
  });
  if (!st) return errs::Fail(st.error());
  auto [after, done] = ctx::Detached(c);
  return Get(after, trimmed);
}

// The local conditions are tested before the provider is contacted, so a record that cannot be
// adopted costs no remote call. There is no transaction around the whole, which is why the record
// is read again after the listing.
errs::Status Manager::Adopt(const ctx::Context& c, std::string_view id) const {
  auto r = records_->Get(c, id);
  if (!r) return errs::Fail(r.error());
  if (dds::Retired(*r)) return errs::Fail(dds::Conflict("cannot adopt a retired DDNS record"));
  if (!r->enabled) return errs::Fail(dds::Conflict("cannot adopt a disabled DDNS record"));
  auto src = sources_->Get(c, r->source_id);
  if (!src) return errs::Fail(src.error());
  auto config = dds::DecodeSourceConfig(*src);
  if (!config) return errs::Fail(config.error());
  if (!src->enabled || !dds::FamilyEnabled(*config, r->record_type)) {
    return errs::Fail(dds::Conflict("DDNS source address family is not enabled"));
  }
  auto snapshot = snapshots_->Get(c, r->source_id);
  if (!snapshot) {
    if (dds::IsNotFound(snapshot.error())) {
      return errs::Fail(dds::Conflict("DDNS source has no complete public address snapshot"));
    }
    return errs::Fail(snapshot.error());
  }
  if (!dds::SnapshotAddress(*snapshot, r->record_type)) {
    return errs::Fail(dds::Conflict("DDNS snapshot does not contain the required address family"));
  }
  if (!providers_ || !managed_) return errs::Fail(errs::New("DDNS adoption dependencies are not configured"));
  auto state = records_->ManagedState(c, r->id);
  if (!state) return errs::Fail(state.error());
  if (state->managed) return errs::Fail(dds::Conflict("DDNS record is already managed"));

  auto zone = zones_->Get(c, r->zone_id);
  if (!zone) return errs::Fail(zone.error());
  auto adapter = providers_->Provider(c, zone->provider_id);
  if (!adapter) return errs::Fail(adapter.error());
  auto listed = (*adapter)->ListRecords(c, zone->name);
  if (!listed) return errs::Fail(listed.error());
  // Points into the listed records, which stay alive until the method returns.
  std::vector<const provider::Record*> candidates;
  for (const provider::Record& pr : *listed) {
    // Case and one trailing dot are ignored on the name: "Home.Example.com." from the provider
    // matches a stored "home.example.com".
    if (text::EqualFold(dds::WithoutTrailingDot(pr.name), dds::WithoutTrailingDot(r->record_name)) &&
        text::EqualFold(pr.type, r->record_type)) {
      candidates.push_back(&pr);
    }
  }
  // With none there is nothing to take over, and with two A records of the same name it is unclear
  // which one is meant, so both cases are a conflict that names the count.
  if (candidates.size() != 1) {
    return errs::Fail(
        apperror::Newf(apperror::kConflict, "expected exactly one provider record to adopt, found {}", candidates.size()));
  }
  const provider::Record& found = *candidates.front();

  // The provider call takes time, in which the record may be edited, disabled or retired. The
  // match found above holds only for the old name, type and zone, so any difference in them ends
  // the adoption. The TTL is not compared because nothing stored below uses it.
  auto again = records_->Get(c, r->id);
  if (!again) return errs::Fail(again.error());
  if (again->source_id != r->source_id || again->zone_id != r->zone_id || again->record_name != r->record_name ||
      again->record_type != r->record_type || !again->enabled || dds::Retired(*again)) {
    return errs::Fail(dds::Conflict("DDNS record changed during adoption"));
  }

  auto managed_id = newID();
  if (!managed_id) return errs::Fail(errs::Wrap(managed_id.error(), "create managed DDNS record ID"));
  // Stores name, type and value as the provider returned them, so the managed row describes what
  // is really there, even if its value differs from the current address. last_applied_at stays
  // empty because nothing was written to the provider; last_seen_at is now, as the record was just
  // listed.
  return managed_->Ensure(c, dnsrecord::ManagedRecord{
                                 .id = *managed_id,
                                 .owner = {std::string(dnsrecord::kOwnerKindDDNSRecord), r->id},
                                 .zone_id = r->zone_id,
                                 .provider_record_id = found.id,
                                 .name = found.name,
                                 .type = found.type,
                                 .value = found.value,
                                 .last_applied_at = {},
                                 .last_seen_at = currentTime(),
                             });
}

}  // namespace ddns::service
