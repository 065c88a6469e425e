#include "internal/reconcile/plan.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/netip/netip.h"
#include "internal/text/text.h"

namespace reconcile {
namespace detail_plan {

using dnsrecord::ActualRecord;
using dnsrecord::DesiredRecord;
using dnsrecord::Hold;
using dnsrecord::ManagedRecord;
using dnsrecord::OwnerRef;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Eight bytes with A-Z turned to a-z, other bytes unchanged.
uint64_t LowerWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t heptets = w & (0x7f * kOnes);
  const uint64_t above_z = heptets + (0x25 * kOnes);  // high bit set for bytes > 'Z'
  const uint64_t from_a = heptets + (0x3f * kOnes);   // high bit set for bytes >= 'A'
  const uint64_t upper = ~w & (from_a ^ above_z) & (0x80 * kOnes);
  return w | (upper >> 2);
}

template <bool kFold>
uint64_t HashText(std::string_view s, uint64_t h) {
  h ^= s.size() * 0x9e3779b97f4a7c15ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if constexpr (kFold) w = LowerWord(w);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    if constexpr (kFold) w = LowerWord(w);
    h = (h ^ w) * 0x100000001b3ULL;
  }
  return Mix(h);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Keys are views into the planned states; building or comparing one
// allocates nothing.

// A record name (letter case aside: providers may report names in another
// case than they were written) and type.
struct NameKey {
  std::string_view name;
  std::string_view type;
  static uint64_t Hash(const NameKey& k) {
    return HashText<false>(k.type, HashText<true>(k.name, 0x51ed270b27b4d3c1ULL));
  }
  static bool Equal(const NameKey& a, const NameKey& b) {
    return a.type == b.type && EqualFoldASCII(a.name, b.name);
  }
};

// An owner and a record type.
struct SlotKey {
  std::string_view kind;
  std::string_view id;
  std::string_view type;
  SlotKey(const OwnerRef& owner, std::string_view t) : kind(owner.kind), id(owner.id), type(t) {}
  static uint64_t Hash(const SlotKey& k) {
    return HashText<false>(k.type, HashText<false>(k.id, HashText<false>(k.kind, 0x2545f4914f6cdd1dULL)));
  }
  static bool Equal(const SlotKey& a, const SlotKey& b) {
    return a.id == b.id && a.type == b.type && a.kind == b.kind;
  }
};

struct IDKey {
  std::string_view id;
  static uint64_t Hash(const IDKey& k) { return HashText<false>(k.id, 0x7c15e3d1a9b2f087ULL); }
  static bool Equal(const IDKey& a, const IDKey& b) { return a.id == b.id; }
};

// Numbers distinct keys 0, 1, 2... in the order they are first inserted.
// Open addressing with linear probing over a table sized for the expected
// number of keys up front (it still grows should more arrive).
template <typename Key>
class FlatIndex {
 public:
  explicit FlatIndex(size_t expected) {
    keys_.reserve(expected);
    Rehash(Capacity(expected));
  }

  // The key's number and whether it was inserted now.
  std::pair<uint32_t, bool> Insert(const Key& key, uint64_t hash) {
    if ((keys_.size() + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
    size_t i = hash & mask_;
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.entry == kNone) {
        s = Slot{tag, static_cast<uint32_t>(keys_.size())};
        keys_.push_back(key);
        return {s.entry, true};
      }
      if (s.tag == tag && Key::Equal(keys_[s.entry], key)) return {s.entry, false};
    }
  }

  // The key's number, or kNone.
  uint32_t Find(const Key& key, uint64_t hash) const {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry == kNone) return kNone;
      if (s.tag == tag && Key::Equal(keys_[s.entry], key)) return s.entry;
    }
  }

  bool Contains(const Key& key, uint64_t hash) const { return Find(key, hash) != kNone; }
  bool Empty() const { return keys_.empty(); }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t entry;
  };

  static size_t Capacity(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    return cap;
  }

  void Rehash(size_t capacity) {
    slots_.assign(capacity, Slot{0, kNone});
    mask_ = capacity - 1;
    for (uint32_t e = 0; e < keys_.size(); ++e) {
      const uint64_t hash = Key::Hash(keys_[e]);
      size_t i = hash & mask_;
      while (slots_[i].entry != kNone) i = (i + 1) & mask_;
      slots_[i] = Slot{static_cast<uint32_t>(hash >> 32), e};
    }
  }

  std::vector<Slot> slots_;
  std::vector<Key> keys_;
  size_t mask_ = 0;
};

bool ValuesEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto pa = netip::ParseAddr(a);
  if (!pa) return false;
  auto pb = netip::ParseAddr(b);
  return pb && *pa == *pb;
}

Action ActionFor(std::string_view kind, const DesiredRecord* d, const ActualRecord* a,
                 std::string_view reason) {
  Action act;
  act.kind = kind;
  act.reason = reason;
  act.desired = d;
  act.actual = a;
  if (d != nullptr) {
    act.owner = &d->owner;
    act.name = d->name;
    act.type = d->type;
    act.value = d->value;
  } else if (a != nullptr) {
    act.owner = &a->owner;
    act.name = a->record.name;
    act.type = a->record.type;
    act.value = a->record.value;
  }
  return act;
}

Action ActionForMissing(std::string_view reason, const ManagedRecord& m) {
  Action act;
  act.kind = kActionNoop;
  act.reason = reason;
  act.name = m.name;
  act.type = m.type;
  act.value = m.value;
  act.owner = &m.owner;
  act.missing = &m;
  return act;
}

// What planning looks up, numbered by FlatIndex, with the hashes worked
// out once per record. A looked-up entry that was taken away (adopted
// records, used managed rows) is null.
struct Indexes {
  explicit Indexes(const dnsrecord::DesiredState& d, const dnsrecord::ActualState& a)
      : conflicts(d.conflicts.size()),
        desired(d.records.size()),
        holds(d.holds.size()),
        ids(a.records.size()),
        by_name(a.records.size()),
        by_slot(a.records.size()),
        missing(a.missing_managed.size()) {
    wish.resize(d.records.size());
    hold_of.reserve(d.holds.size());
    name_lists.reserve(a.records.size());
    listed.reserve(a.records.size());
    listed_next.reserve(a.records.size());
    slot_record.reserve(a.records.size());
    slot_hash.reserve(a.records.size());
    slot_desired.reserve(a.records.size());
    missing_row.reserve(a.missing_managed.size());
  }

  // Per desired record: whether it is of the zone, and if so the hashes of
  // its name and slot and whether its slot is known to be in `desired`.
  struct Wish {
    bool in_zone = false;
    bool in_desired = false;
    uint64_t name_hash = 0;
    uint64_t slot_hash = 0;
  };
  std::vector<Wish> wish;

  FlatIndex<NameKey> conflicts;
  FlatIndex<SlotKey> desired;
  FlatIndex<SlotKey> holds;
  std::vector<const Hold*> hold_of;
  FlatIndex<IDKey> ids;
  // Provider records by name and type: a list per name, in input order.
  FlatIndex<NameKey> by_name;
  std::vector<std::pair<uint32_t, uint32_t>> name_lists;  // first and last node
  std::vector<const ActualRecord*> listed;
  std::vector<uint32_t> listed_next;
  // Managed provider records by owner slot, first one of a slot only, with
  // the slot's hash and whether a desired record asked for the slot.
  FlatIndex<SlotKey> by_slot;
  std::vector<const ActualRecord*> slot_record;
  std::vector<uint64_t> slot_hash;
  std::vector<uint8_t> slot_desired;
  // Managed rows whose provider record is gone, first one of a slot only.
  FlatIndex<SlotKey> missing;
  std::vector<const ManagedRecord*> missing_row;

  bool ConflictNamed(const NameKey& name, uint64_t hash) const {
    return !conflicts.Empty() && conflicts.Contains(name, hash);
  }
  bool Held(const SlotKey& s, uint64_t hash) const {
    return !holds.Empty() && holds.Contains(s, hash);
  }
  bool SlotWanted(const SlotKey& s, uint64_t hash) const {
    return desired.Contains(s, hash) || Held(s, hash);
  }
  const ActualRecord* SlotRecord(const SlotKey& s, uint64_t hash) const {
    uint32_t e = by_slot.Find(s, hash);
    return e == kNone ? nullptr : slot_record[e];
  }
  const ManagedRecord* MissingRow(const SlotKey& s, uint64_t hash) const {
    if (missing.Empty()) return nullptr;
    uint32_t e = missing.Find(s, hash);
    return e == kNone ? nullptr : missing_row[e];
  }
  void TakeSlotRecord(const SlotKey& s, uint64_t hash) {
    if (uint32_t e = by_slot.Find(s, hash); e != kNone) slot_record[e] = nullptr;
  }
  void TakeMissingRow(const SlotKey& s, uint64_t hash) {
    if (uint32_t e = missing.Find(s, hash); e != kNone) missing_row[e] = nullptr;
  }
};

void IndexDesired(const dnsrecord::DesiredState& desired, const std::string& zone, Indexes& ix) {
  for (size_t i = 0; i < desired.records.size(); ++i) {
    const DesiredRecord& d = desired.records[i];
    if (d.zone_id != zone) continue;
    Indexes::Wish& w = ix.wish[i];
    w.in_zone = true;
    w.name_hash = NameKey::Hash(NameKey{d.name, d.type});
    w.slot_hash = SlotKey::Hash(SlotKey(d.owner, d.type));
    if (d.name.empty() || d.type.empty() || d.value.empty() || d.ttl < 0) continue;
    if (!dnsrecord::Validate(d.owner)) continue;
    if (ix.ConflictNamed(NameKey{d.name, d.type}, w.name_hash)) continue;
    ix.desired.Insert(SlotKey(d.owner, d.type), w.slot_hash);
    w.in_desired = true;
  }
  for (const Hold& h : desired.holds) {
    if (h.zone_id != zone || h.type.empty() || h.name.empty() || h.reason.empty()) continue;
    if (!dnsrecord::Validate(h.owner)) continue;
    SlotKey slot(h.owner, h.type);
    if (ix.holds.Insert(slot, SlotKey::Hash(slot)).second) ix.hold_of.push_back(&h);
  }
}

void IndexActual(const dnsrecord::ActualState& actual, const std::string& zone, Indexes& ix) {
  for (const ActualRecord& a : actual.records) {
    const provider::Record& r = a.record;
    if (r.id.empty() || r.name.empty() || r.type.empty() || r.value.empty()) continue;
    IDKey id{r.id};
    if (!ix.ids.Insert(id, IDKey::Hash(id)).second) continue;
    NameKey name{r.name, r.type};
    auto [list, added] = ix.by_name.Insert(name, NameKey::Hash(name));
    const auto node = static_cast<uint32_t>(ix.listed.size());
    ix.listed.push_back(&a);
    ix.listed_next.push_back(kNone);
    if (added) {
      ix.name_lists.emplace_back(node, node);
    } else {
      ix.listed_next[ix.name_lists[list].second] = node;
      ix.name_lists[list].second = node;
    }
    if (!a.managed || a.managed_record_id.empty() || !dnsrecord::Validate(a.owner)) continue;
    SlotKey slot(a.owner, r.type);
    const uint64_t hash = SlotKey::Hash(slot);
    if (ix.by_slot.Insert(slot, hash).second) {
      ix.slot_record.push_back(&a);
      ix.slot_hash.push_back(hash);
      ix.slot_desired.push_back(0);
    }
  }
  for (const ManagedRecord& m : actual.missing_managed) {
    if (m.zone_id != zone || !dnsrecord::Validate(m)) continue;
    SlotKey slot(m.owner, m.type);
    if (ix.missing.Insert(slot, SlotKey::Hash(slot)).second) ix.missing_row.push_back(&m);
  }
}

// The first sixteen bytes of a text, zero-padded, as two big-endian words:
// comparing them orders texts as their bytes do whenever they differ.
std::pair<uint64_t, uint64_t> Prefix(std::string_view s) {
  unsigned char buf[16] = {};
  if (!s.empty()) std::memcpy(buf, s.data(), std::min<size_t>(s.size(), sizeof buf));
  uint64_t hi = 0;
  uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | buf[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | buf[i];
  return {hi, lo};
}

// Orders by name, type, kind, owner kind and owner ID (bytes), then by
// position, in one sort on keys computed once.
void SortActions(std::vector<Action>& actions) {
  struct SortKey {
    uint64_t hi;
    uint64_t lo;
    uint32_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(actions.size());
  for (uint32_t i = 0; i < actions.size(); ++i) {
    auto [hi, lo] = Prefix(actions[i].name);
    keys.push_back(SortKey{hi, lo, i});
  }
  std::sort(keys.begin(), keys.end(), [&](const SortKey& x, const SortKey& y) {
    if (x.hi != y.hi) return x.hi < y.hi;
    if (x.lo != y.lo) return x.lo < y.lo;
    const Action& a = actions[x.index];
    const Action& b = actions[y.index];
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    if (int c = a.type.compare(b.type); c != 0) return c < 0;
    if (int c = a.kind.compare(b.kind); c != 0) return c < 0;
    if (int c = a.owner->kind.compare(b.owner->kind); c != 0) return c < 0;
    if (int c = a.owner->id.compare(b.owner->id); c != 0) return c < 0;
    return x.index < y.index;
  });
  // Moves each action to its place along the cycles of the permutation;
  // a placed position gets its key's index set to itself.
  for (uint32_t start = 0; start < keys.size(); ++start) {
    if (keys[start].index == start) continue;
    const Action first = actions[start];
    uint32_t at = start;
    while (keys[at].index != start) {
      const uint32_t from = keys[at].index;
      actions[at] = actions[from];
      keys[at].index = at;
      at = from;
    }
    actions[at] = first;
    keys[at].index = at;
  }
}

}  // namespace detail_plan

bool RecordsEqual(const dnsrecord::DesiredRecord& desired, const provider::Record& actual) {
  return detail_plan::EqualFoldASCII(desired.name, actual.name) && desired.type == actual.type &&
         detail_plan::ValuesEqual(desired.value, actual.value) &&
         (desired.ttl == 0 || desired.ttl == actual.ttl);
}

errs::Result<Plan> Diff(const dnsrecord::DesiredState& desired,
                        const dnsrecord::ActualState& actual) {
  return Diff(std::make_shared<const dnsrecord::DesiredState>(desired),
              std::make_shared<const dnsrecord::ActualState>(actual));
}

errs::Result<Plan> Diff(std::shared_ptr<const dnsrecord::DesiredState> desired_state,
                        std::shared_ptr<const dnsrecord::ActualState> actual_state) {
  using namespace detail_plan;
  static const dnsrecord::DesiredState kNoDesired;
  static const dnsrecord::ActualState kNoActual;
  const dnsrecord::DesiredState& desired = desired_state ? *desired_state : kNoDesired;
  const dnsrecord::ActualState& actual = actual_state ? *actual_state : kNoActual;
  if (actual.zone_id.empty()) return errs::Fail(errs::New("actual DNS state zone ID is required"));
  const std::string& zone = actual.zone_id;

  auto records = std::make_shared<PlanRecords>();
  records->desired = std::move(desired_state);
  records->actual = std::move(actual_state);
  Plan plan;
  std::vector<Action> actions;
  actions.reserve(desired.records.size() + desired.holds.size() + actual.records.size() +
                  actual.missing_managed.size() + desired.conflicts.size());
  Indexes ix(desired, actual);

  // Conflicts of the desired state.
  for (const dnsrecord::Conflict& c : desired.conflicts) {
    if (c.zone_id != zone) continue;
    NameKey name{c.name, c.type};
    ix.conflicts.Insert(name, NameKey::Hash(name));
    Action act;
    act.kind = kActionConflict;
    act.name = c.name;
    act.type = c.type;
    act.owners = c.owners;
    act.reason = kReasonNamingConflict;
    actions.push_back(act);
    plan.blocked = true;
  }

  IndexDesired(desired, zone, ix);
  IndexActual(actual, zone, ix);

  // A slot counts as wanted when its owner still wants or holds it: records
  // of such slots are never adopted by another owner.
  for (size_t i = 0; i < desired.records.size(); ++i) {
    const Indexes::Wish& w = ix.wish[i];
    if (!w.in_zone) continue;
    const DesiredRecord& d = desired.records[i];
    const NameKey name{d.name, d.type};
    if (ix.ConflictNamed(name, w.name_hash)) continue;
    const SlotKey slot(d.owner, d.type);
    // A record left out of the index still plans when another record of
    // its slot is in it.
    if (!w.in_desired && !ix.desired.Contains(slot, w.slot_hash)) continue;

    if (uint32_t e = ix.by_slot.Find(slot, w.slot_hash); e != kNone) {
      ix.slot_desired[e] = 1;
      if (const ActualRecord* a = ix.slot_record[e]; a != nullptr) {
        if (RecordsEqual(d, a->record)) {
          actions.push_back(ActionFor(kActionNoop, &d, a, kReasonMatches));
        } else {
          actions.push_back(ActionFor(kActionUpdate, &d, a, kReasonDiffers));
        }
        continue;
      }
    }

    if (uint32_t list = ix.by_name.Find(name, w.name_hash); list != kNone) {
      const uint32_t first = ix.name_lists[list].first;
      const ActualRecord* taken = nullptr;
      for (uint32_t n = first; n != kNone; n = ix.listed_next[n]) {
        const ActualRecord* c = ix.listed[n];
        if (!c->managed) {
          taken = c;
          break;
        }
        const SlotKey own(c->owner, c->record.type);
        const uint64_t own_hash = SlotKey::Hash(own);
        if (!ix.SlotWanted(own, own_hash)) {
          taken = c;
          ix.TakeSlotRecord(own, own_hash);
          break;
        }
      }
      if (taken != nullptr) {
        ActualRecord& adopted = records->adopted.emplace_back(*taken);
        adopted.managed = true;
        adopted.owner = d.owner;
        if (const ManagedRecord* m = ix.MissingRow(slot, w.slot_hash); m != nullptr) {
          adopted.managed_record_id = m->id;
          ix.TakeMissingRow(slot, w.slot_hash);
        }
        actions.push_back(ActionFor(kActionUpdate, &d, &adopted, kReasonAdopt));
        continue;
      }
      for (uint32_t n = first; n != kNone; n = ix.listed_next[n]) {
        const ActualRecord* c = ix.listed[n];
        if (c->managed && c->owner == d.owner) continue;
        actions.push_back(ActionFor(kActionConflict, &d, c, kReasonOtherOwner));
        plan.blocked = true;
      }
      continue;
    }

    if (const ManagedRecord* m = ix.MissingRow(slot, w.slot_hash); m != nullptr) {
      Action act = ActionFor(kActionCreate, &d, nullptr, kReasonRecreate);
      act.missing = m;
      actions.push_back(act);
    } else {
      actions.push_back(ActionFor(kActionCreate, &d, nullptr, kReasonAbsent));
    }
  }

  // Holds.
  for (const Hold* h : ix.hold_of) {
    Action act;
    act.kind = kActionNoop;
    act.held = true;
    act.name = h->name;
    act.type = h->type;
    act.owner = &h->owner;
    act.reason = h->reason;
    const SlotKey slot(h->owner, h->type);
    if (const ActualRecord* a = ix.SlotRecord(slot, SlotKey::Hash(slot)); a != nullptr) {
      act.actual = a;
      act.value = a->record.value;
    }
    actions.push_back(act);
  }

  // Deletions of managed records nobody wants any more. Every slot of the
  // desired index was looked up above, so the slots it holds are marked.
  for (size_t e = 0; e < ix.slot_record.size(); ++e) {
    const ActualRecord* a = ix.slot_record[e];
    if (a == nullptr || ix.slot_desired[e] != 0) continue;
    if (ix.Held(SlotKey(a->owner, a->record.type), ix.slot_hash[e])) continue;
    if (!ix.conflicts.Empty()) {
      const NameKey name{a->record.name, a->record.type};
      if (ix.conflicts.Contains(name, NameKey::Hash(name))) continue;
    }
    actions.push_back(ActionFor(kActionDelete, nullptr, a, kReasonRemoved));
  }

  // Managed rows whose provider record is gone.
  for (const ManagedRecord* m : ix.missing_row) {
    if (m == nullptr) continue;
    const SlotKey slot(m->owner, m->type);
    const uint64_t slot_hash = SlotKey::Hash(slot);
    if (ix.Held(slot, slot_hash)) continue;
    if (ix.desired.Contains(slot, slot_hash)) {
      if (ix.SlotRecord(slot, slot_hash) != nullptr) {
        actions.push_back(ActionForMissing(kReasonDuplicateOwnership, *m));
      }
      continue;
    }
    actions.push_back(ActionForMissing(kReasonRetireOwnership, *m));
  }

  SortActions(actions);
  plan.actions = std::move(actions);
  plan.records = std::move(records);
  return plan;
}

nlohmann::ordered_json ToJson(const Action& action) {
  nlohmann::ordered_json j;
  j["action"] = action.kind;
  j["record"] = action.name;
  j["type"] = action.type;
  if (!action.value.empty()) j["value"] = action.value;
  j["owner"] = dnsrecord::ToJson(*action.owner);
  if (!action.owners.empty()) {
    nlohmann::ordered_json owners = nlohmann::ordered_json::array();
    for (const auto& o : action.owners) owners.push_back(dnsrecord::ToJson(o));
    j["owners"] = std::move(owners);
  }
  j["reason"] = action.reason;
  return j;
}

nlohmann::ordered_json ToJson(const Plan& plan) {
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const Action& a : plan.actions) actions.push_back(ToJson(a));
  nlohmann::ordered_json j;
  j["actions"] = std::move(actions);
  j["blocked"] = plan.blocked;
  return j;
}

}  // namespace reconcile
