/*
 * Joins two lists by provider record ID in one pass each: the managed rows are indexed first, then
 * the provider's records are filtered, normalised and looked up in that index. The matched flags
 * set during the second pass decide which indexed rows count as missing. The index and the set of
 * seen IDs hold views into the caller's vectors, which must stay unchanged for the length of the
 * call; the returned state owns its strings.
 */
#include "internal/dnsrecord/actual.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/dnsrecord/sort_key.h"
#include "internal/text/text.h"

namespace dnsrecord {
namespace detail_dnsrecord_actual {

// The pointer leads into state.records, so that vector must not grow or reorder its elements while
// keys are in use.
struct SortKey {
  uint64_t name_prefix;
  ActualRecord* record;
};

// Gives the order of ActualRecordLess as long as a smaller prefix means a smaller name; equal
// prefixes fall back to the full comparison.
bool SortKeyLess(const SortKey& a, const SortKey& b) {
  if (a.name_prefix != b.name_prefix) return a.name_prefix < b.name_prefix;
  return ActualRecordLess(*a.record, *b.record);
}

}  // namespace detail_dnsrecord_actual

errs::Status Validate(const ManagedRecord& record) {
  if (auto st = Validate(record.owner); !st) return st;
  if (record.id.empty() || record.zone_id.empty() || record.provider_record_id.empty() ||
      record.name.empty() || record.type.empty() || record.value.empty()) {
    return errs::Fail(errs::New("managed DNS record is incomplete"));
  }
  return {};
}

bool ActualRecordLess(const ActualRecord& a, const ActualRecord& b) {
  return std::tie(a.record.name, a.record.type, a.record.value, a.record.id) <
         std::tie(b.record.name, b.record.type, b.record.value, b.record.id);
}

bool ManagedRecordLess(const ManagedRecord& a, const ManagedRecord& b) {
  return std::tie(a.name, a.type, a.id) < std::tie(b.name, b.type, b.id);
}

errs::Result<ActualState> BuildActualState(std::string_view zone_id,
                                           const std::vector<provider::Record>& provider_records,
                                           const std::vector<ManagedRecord>& managed_records) {
  if (zone_id.empty()) return errs::Fail(errs::New("DNS zone ID is required"));

  // The zone's usable managed rows by provider record ID; the first row of a
  // provider record ID wins. The views point into the caller's rows.
  std::unordered_map<std::string_view, size_t> managed_index;
  // Keeps input order, which iterating over the hash map would not.
  std::vector<size_t> taken;
  managed_index.reserve(managed_records.size());
  for (size_t i = 0; i < managed_records.size(); ++i) {
    const ManagedRecord& row = managed_records[i];
    if (!Validate(row) || row.zone_id != zone_id) continue;
    // A repeated provider record ID fails to insert, so its row joins neither the index nor taken
    // and is not reported as missing.
    if (managed_index.try_emplace(row.provider_record_id, i).second) taken.push_back(i);
  }
  std::vector<bool> matched(managed_records.size(), false);

  ActualState state;
  state.zone_id = std::string(zone_id);
  state.records.reserve(provider_records.size());
  std::unordered_set<std::string_view> seen_ids;
  seen_ids.reserve(provider_records.size());
  for (const provider::Record& record : provider_records) {
    std::string type = text::AsciiToUpper(text::TrimSpace(record.type));
    if (type != kRecordTypeA && type != kRecordTypeAAAA) continue;
    if (record.id.empty() || record.name.empty() || record.value.empty()) continue;
    // Comes after the filters, so an ID first seen on a dropped record can still be taken by a
    // later one.
    if (!seen_ids.insert(record.id).second) continue;

    ActualRecord actual;
    actual.record = record;
    actual.record.type = std::move(type);
    if (actual.record.ttl < 0) actual.record.ttl = 0;
    if (auto it = managed_index.find(record.id); it != managed_index.end()) {
      const ManagedRecord& row = managed_records[it->second];
      actual.managed = true;
      actual.managed_record_id = row.id;
      actual.owner = row.owner;
      matched[it->second] = true;
    }
    state.records.push_back(std::move(actual));
  }

  for (size_t i : taken) {
    if (!matched[i]) state.missing_managed.push_back(managed_records[i]);
  }

  // Sort small keys that settle most comparisons on the name's first bytes,
  // then move the records into that order.
  std::vector<detail_dnsrecord_actual::SortKey> keys;
  keys.reserve(state.records.size());
  for (size_t i = 0; i < state.records.size(); ++i) {
    keys.push_back({detail_dnsrecord::NamePrefix(state.records[i].record.name), &state.records[i]});
  }
  std::stable_sort(keys.begin(), keys.end(), detail_dnsrecord_actual::SortKeyLess);
  std::vector<ActualRecord> sorted;
  sorted.reserve(keys.size());
  // Each key points at a different record, so none is moved from twice. The sort reads the records
  // through the keys and must be over by now.
  for (const auto& key : keys) sorted.push_back(std::move(*key.record));
  state.records = std::move(sorted);

  std::stable_sort(state.missing_managed.begin(), state.missing_managed.end(), ManagedRecordLess);
  return state;
}

}  // namespace dnsrecord
