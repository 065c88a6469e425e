/*
 * Merges the records and holds of several contributors into one sorted state and turns owner
 * references and conflicts into JSON and back. Aggregate first validates and indexes the whole
 * input, then builds the conflicts, drops the contested records, sorts what is left and moves it
 * into the result. Up to that last move it works with string views and pointers into its by-value
 * argument, so nothing in the contributions may be moved or resized earlier. The sort runs on
 * small keys with integers in front, and its order has to agree with DesiredLess.
 */
#include "internal/dnsrecord/desired.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dnsrecord/sort_key.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace dnsrecord {
namespace detail_dnsrecord_desired {

// Where collisions are found: provider ID, zone ID, name and type, compared
// byte for byte. The views point into the contributions being merged.
struct CollisionKey {
  std::string_view provider_id;
  std::string_view zone_id;
  std::string_view name;
  std::string_view type;

  friend bool operator==(const CollisionKey&, const CollisionKey&) = default;
};

// The result depends on the order of the calls, so the same texts in swapped fields normally give
// another hash. The unsigned arithmetic may wrap, which is well defined.
inline size_t MixHash(size_t seed, size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

struct CollisionKeyHash {
  size_t operator()(const CollisionKey& k) const {
    std::hash<std::string_view> h;
    size_t seed = h(k.provider_id);
    seed = MixHash(seed, h(k.zone_id));
    seed = MixHash(seed, h(k.name));
    return MixHash(seed, h(k.type));
  }
};

// The owners seen under one key: the first one, and every later owner that
// differed from it (possibly repeated; made distinct when a conflict is
// built).
struct CollisionEntry {
  const DesiredRecord* sample = nullptr;
  const OwnerRef* first_owner = nullptr;
  std::vector<const OwnerRef*> other_owners;

  // An owner is added to the list when it differs from the first, so one element already proves
  // two distinct owners. Several records of one owner under the key leave it uncontested.
  bool Contested() const { return !other_owners.empty(); }
};

// Provider ID and zone ID of a record: records sort by this pair first, and
// a store has few of them, so each pair gets a rank in byte order.
struct GroupKey {
  std::string_view provider_id;
  std::string_view zone_id;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const {
    std::hash<std::string_view> h;
    return MixHash(h(k.provider_id), h(k.zone_id));
  }
};

// What the record sort compares before the full order: the group rank and
// the beginning of the name.
struct RecordSortKey {
  uint32_t group_rank;
  uint64_t name_prefix;
  DesiredRecord* record;
};

// Equal ranks mean equal provider and zone, so neither is compared again. An equal prefix proves
// nothing about the rest of the name, hence the full name in the tie. The prefix must order names
// as their bytes do, or the result departs from DesiredLess.
bool RecordSortLess(const RecordSortKey& a, const RecordSortKey& b) {
  if (a.group_rank != b.group_rank) return a.group_rank < b.group_rank;
  if (a.name_prefix != b.name_prefix) return a.name_prefix < b.name_prefix;
  const DesiredRecord& x = *a.record;
  const DesiredRecord& y = *b.record;
  return std::tie(x.name, x.type, x.value, x.owner.kind, x.owner.id) <
         std::tie(y.name, y.type, y.value, y.owner.kind, y.owner.id);
}

// An owner error is passed on with its own text, while the other failures share one message. A TTL
// of 0 passes and -1 fails.
errs::Status ValidateDesired(const DesiredRecord& record) {
  if (auto st = Validate(record.owner); !st) return st;
  if (record.provider_id.empty() || record.zone_id.empty() || record.name.empty() ||
      record.type.empty() || record.value.empty() || record.ttl < 0) {
    return errs::Fail(errs::New("desired DNS record is incomplete"));
  }
  return {};
}

// Unlike for records, a bad owner is reported with the general hold message and the text from
// Validate is dropped.
errs::Status ValidateHold(const Hold& hold) {
  if (!Validate(hold.owner) || hold.zone_id.empty() || hold.type.empty() || hold.name.empty() ||
      hold.reason.empty()) {
    return errs::Fail(errs::New("desired DNS hold is incomplete"));
  }
  return {};
}

}  // namespace detail_dnsrecord_desired

// Hashes the same three fields that OwnerSlot's equality compares, so equal slots get equal
// hashes. A field added to the slot may be left out here, but a field ignored by equality must not
// be added.
size_t OwnerSlotHash::operator()(const OwnerSlot& slot) const {
  std::hash<std::string_view> h;
  size_t seed = h(slot.owner.kind);
  seed = detail_dnsrecord_desired::MixHash(seed, h(slot.owner.id));
  return detail_dnsrecord_desired::MixHash(seed, h(slot.type));
}

errs::Status Validate(const OwnerRef& owner) {
  if (owner.id.empty()) return errs::Fail(errs::New("DNS owner ID is required"));
  if (owner.kind != kOwnerKindNodePublication && owner.kind != kOwnerKindDDNSRecord) {
    return errs::Fail(errs::Newf("unsupported DNS owner kind {}", text::Quote(owner.kind)));
  }
  return {};
}

bool OwnerLess(const OwnerRef& a, const OwnerRef& b) {
  return std::tie(a.kind, a.id) < std::tie(b.kind, b.id);
}

bool DesiredLess(const DesiredRecord& a, const DesiredRecord& b) {
  return std::tie(a.provider_id, a.zone_id, a.name, a.type, a.value, a.owner.kind, a.owner.id) <
         std::tie(b.provider_id, b.zone_id, b.name, b.type, b.value, b.owner.kind, b.owner.id);
}

// Type and reason take no part, so an A hold and an AAAA hold of one owner and name are equal
// here.
bool HoldLess(const Hold& a, const Hold& b) {
  return std::tie(a.zone_id, a.name, a.owner.kind, a.owner.id) <
         std::tie(b.zone_id, b.name, b.owner.kind, b.owner.id);
}

bool ConflictLess(const Conflict& a, const Conflict& b) {
  return std::tie(a.provider_id, a.zone_id, a.name, a.type) <
         std::tie(b.provider_id, b.zone_id, b.name, b.type);
}

errs::Result<DesiredState> Aggregate(std::vector<Contributions> contributions) {
  using detail_dnsrecord_desired::CollisionEntry;
  using detail_dnsrecord_desired::CollisionKey;
  using detail_dnsrecord_desired::CollisionKeyHash;
  using detail_dnsrecord_desired::GroupKey;
  using detail_dnsrecord_desired::GroupKeyHash;
  using detail_dnsrecord_desired::RecordSortKey;

  size_t record_count = 0;
  size_t hold_count = 0;
  for (const Contributions& c : contributions) {
    record_count += c.records.size();
    hold_count += c.holds.size();
  }

  // Pass 1: check everything, index the records by collision key and their
  // keys by provider and zone. The views point into the contributions, whose
  // records and holds are moved into the state only at the end.
  std::vector<RecordSortKey> records;
  // Entries are referred to by index because the vector of entries grows during the pass and may
  // reallocate, which would break pointers into it.
  std::vector<uint32_t> record_entry;  // parallel to records: index into entries
  std::vector<Hold*> holds;
  std::vector<CollisionEntry> entries;
  std::vector<uint32_t> entry_group;  // parallel to entries: index into groups
  std::unordered_map<CollisionKey, uint32_t, CollisionKeyHash> index;
  std::unordered_map<GroupKey, uint32_t, GroupKeyHash> group_index;
  std::vector<GroupKey> groups;
  records.reserve(record_count);
  record_entry.reserve(record_count);
  holds.reserve(hold_count);
  index.reserve(record_count);

  for (Contributions& c : contributions) {
    for (DesiredRecord& record : c.records) {
      if (auto st = detail_dnsrecord_desired::ValidateDesired(record); !st) {
        return errs::Fail(st.error());
      }
      CollisionKey key{record.provider_id, record.zone_id, record.name, record.type};
      // The proposed value is the position a new entry would take. If the key is already known,
      // the map keeps the old position and this value is ignored.
      auto [it, inserted] = index.try_emplace(key, static_cast<uint32_t>(entries.size()));
      if (inserted) {
        entries.push_back(CollisionEntry{&record, &record.owner, {}});
        GroupKey group{record.provider_id, record.zone_id};
        auto g = group_index.try_emplace(group, static_cast<uint32_t>(groups.size())).first;
        // Older pairs have a position below groups.size(), so equality means the pair was just
        // inserted. With two groups stored, a new pair gets 2 and is appended, while a known one
        // yields 0 or 1.
        if (g->second == groups.size()) groups.push_back(group);
        entry_group.push_back(g->second);
      } else {
        CollisionEntry& entry = entries[it->second];
        // The comparison is with the first owner alone. For the owners p2, d1, p2, d1 the list
        // becomes d1, d1: the repeated p2 is skipped and the repeated d1 is not.
        if (*entry.first_owner != record.owner) entry.other_owners.push_back(&record.owner);
      }
      // Rank 0 is a placeholder, since ranks can't be assigned until every group has been seen.
      records.push_back(RecordSortKey{0, detail_dnsrecord::NamePrefix(record.name), &record});
      record_entry.push_back(it->second);
    }
    for (Hold& hold : c.holds) {
      if (auto st = detail_dnsrecord_desired::ValidateHold(hold); !st) {
        return errs::Fail(st.error());
      }
      holds.push_back(&hold);
    }
  }

  // Pass 2: one conflict per contested key; all of its records are dropped.
  DesiredState state;
  for (const CollisionEntry& entry : entries) {
    if (!entry.Contested()) continue;
    Conflict conflict;
    conflict.code = std::string(kConflictCodeDuplicateDNSName);
    // All records under one key agree in these four fields, so the first one can speak for them.
    conflict.provider_id = entry.sample->provider_id;
    conflict.zone_id = entry.sample->zone_id;
    conflict.name = entry.sample->name;
    conflict.type = entry.sample->type;
    std::vector<const OwnerRef*> owners = entry.other_owners;
    owners.push_back(entry.first_owner);
    // std::unique removes adjacent duplicates, so the sort has to come first. A first owner p2
    // with the others d1, p1, d1 sorts to d1, d1, p1, p2 and shrinks to d1, p1, p2.
    std::sort(owners.begin(), owners.end(),
              [](const OwnerRef* a, const OwnerRef* b) { return OwnerLess(*a, *b); });
    owners.erase(std::unique(owners.begin(), owners.end(),
                             [](const OwnerRef* a, const OwnerRef* b) { return *a == *b; }),
                 owners.end());
    conflict.owners.reserve(owners.size());
    for (const OwnerRef* owner : owners) conflict.owners.push_back(*owner);
    state.conflicts.push_back(std::move(conflict));
  }

  // Rank the provider/zone groups in byte order; records sort by rank first.
  std::vector<uint32_t> group_order(groups.size());
  for (uint32_t i = 0; i < group_order.size(); ++i) group_order[i] = i;
  std::sort(group_order.begin(), group_order.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(groups[a].provider_id, groups[a].zone_id) <
           std::tie(groups[b].provider_id, groups[b].zone_id);
  });
  // Inverts the sorted order. Groups met as p1/z2, p2/z1, p1/z1 give group_order 2, 0, 1 and so
  // group_rank 1, 2, 0.
  std::vector<uint32_t> group_rank(groups.size());
  for (uint32_t rank = 0; rank < group_order.size(); ++rank) group_rank[group_order[rank]] = rank;

  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const uint32_t entry = record_entry[i];
    if (entries[entry].Contested()) continue;
    // Compacts in place: kept never exceeds i, so no unread element is overwritten. record_entry
    // is not compacted and stops being parallel to records here.
    records[kept] = records[i];
    records[kept].group_rank = group_rank[entry_group[entry]];
    ++kept;
  }
  records.resize(kept);

  // Sort; equal elements keep their input order.
  std::stable_sort(records.begin(), records.end(), detail_dnsrecord_desired::RecordSortLess);
  std::stable_sort(holds.begin(), holds.end(),
                   [](const Hold* a, const Hold* b) { return HoldLess(*a, *b); });
  // Each key yields at most one conflict, so there are no ties and stability isn't needed.
  std::sort(state.conflicts.begin(), state.conflicts.end(), ConflictLess);

  state.records.reserve(records.size());
  // From here on the views in the index and the groups may refer to moved-from strings and must
  // not be read. Each kept record has one sort key, so it is moved once.
  for (const RecordSortKey& key : records) state.records.push_back(std::move(*key.record));
  state.holds.reserve(holds.size());
  for (Hold* hold : holds) state.holds.push_back(std::move(*hold));
  return state;
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output.
nlohmann::ordered_json ToJson(const OwnerRef& owner) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = owner.kind;
  j["id"] = owner.id;
  return j;
}

nlohmann::ordered_json ToJson(const Conflict& conflict) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = conflict.code;
  j["provider_id"] = conflict.provider_id;
  j["zone_id"] = conflict.zone_id;
  j["name"] = conflict.name;
  j["type"] = conflict.type;
  nlohmann::ordered_json owners = nlohmann::ordered_json::array();
  for (const OwnerRef& owner : conflict.owners) owners.push_back(ToJson(owner));
  j["owners"] = std::move(owners);
  return j;
}

// Reads the fields without calling Validate, so an unsupported kind is accepted here.
errs::Result<OwnerRef> OwnerRefFromJson(const nlohmann::json& j) {
  OwnerRef owner;
  jsonx::Reader r(j, "OwnerRef");
  r.String("kind", owner.kind).String("id", owner.id);
  if (!r) return errs::Fail(r.Err());
  return owner;
}

errs::Result<Conflict> ConflictFromJson(const nlohmann::json& j) {
  Conflict conflict;
  nlohmann::json owners;
  jsonx::Reader r(j, "Conflict");
  r.String("code", conflict.code)
      .String("provider_id", conflict.provider_id)
      .String("zone_id", conflict.zone_id)
      .String("name", conflict.name)
      .String("type", conflict.type)
      .Raw("owners", owners);
  if (!r) return errs::Fail(r.Err());
  // A default-constructed JSON value is null, so owners that were never filled in and an explicit
  // null both give an empty list.
  if (owners.is_null()) return conflict;
  if (!owners.is_array()) {
    return errs::Fail(errs::Newf(
        "json: cannot unmarshal {} into field Conflict.owners of type []OwnerRef",
        jsonx::TypeName(owners)));
  }
  for (const nlohmann::json& item : owners) {
    if (item.is_null()) {
      // A null element becomes an owner with empty kind and ID instead of being skipped, which
      // keeps the element count.
      conflict.owners.emplace_back();
      continue;
    }
    auto owner = OwnerRefFromJson(item);
    // The first unreadable owner fails the whole read, and the partly filled conflict is
    // discarded.
    if (!owner) return errs::Fail(owner.error());
    conflict.owners.push_back(std::move(*owner));
  }
  return conflict;
}

}  // namespace dnsrecord
