#include "internal/reconcile/plan.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "internal/netip/netip.h"
#include "internal/text/text.h"

namespace reconcile {
namespace detail_plan {

using dnsrecord::ActualRecord;
using dnsrecord::Conflict;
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

// The keys planning looks records up by, hashed and compared on views into
// the planned states (nothing is copied or allocated).

// A record name (letter case aside: providers may report names in another
// case than they were written) and type.
uint64_t NameHash(std::string_view name, std::string_view type) {
  return HashText<false>(type, HashText<true>(name, 0x51ed270b27b4d3c1ULL));
}
bool SameName(std::string_view name_a, std::string_view type_a, std::string_view name_b,
              std::string_view type_b) {
  return type_a == type_b && text::AsciiEqualFold(name_a, name_b);
}

// An owner and a record type.
uint64_t SlotHash(const OwnerRef& owner, std::string_view type) {
  const uint64_t h = HashText<false>(owner.kind, 0x2545f4914f6cdd1dULL);
  return HashText<false>(type, HashText<false>(owner.id, h));
}
bool SameSlot(const OwnerRef& owner_a, std::string_view type_a, const OwnerRef& owner_b,
              std::string_view type_b) {
  return owner_a.id == owner_b.id && type_a == type_b && owner_a.kind == owner_b.kind;
}

uint64_t IDHash(std::string_view id) { return HashText<false>(id, 0x7c15e3d1a9b2f087ULL); }

// Asks for the pages of a fresh buffer that is about to be written whole
// to be mapped in few page faults: all of them in one call instead of a
// fault per page (a fault can cost microseconds, on virtual machines tens
// of them), in huge pages where a whole one fits. Only advice: where it is
// not supported nothing changes. Small buffers are left alone.
void MapForWriting(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = (start + bytes) & ~(page - 1);
  if (last <= first || last - first < 16 * page) return;
  auto* range = reinterpret_cast<void*>(first);
  if ((last & ~(kHugePage - 1)) > ((first + kHugePage - 1) & ~(kHugePage - 1))) {
    (void)madvise(range, last - first, MADV_HUGEPAGE);
  }
  (void)madvise(range, last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Sizes `v` to `n` copies of `value`, its pages mapped before they are
// written.
template <typename T>
void AssignFresh(std::vector<T>& v, size_t n, const T& value) {
  v.reserve(n);
  MapForWriting(v.data(), n * sizeof(T));
  v.assign(n, value);
}

// Room for `n` elements in all, the pages of the room not yet used mapped
// before they are written.
template <typename T>
void ReserveFresh(std::vector<T>& v, size_t n) {
  v.reserve(n);
  if (n > v.size()) MapForWriting(v.data() + v.size(), (n - v.size()) * sizeof(T));
}

// A hash table of numbers that stand for items kept elsewhere (positions in
// a list): a slot holds a number and 32 bits of its key's hash, and keys are
// compared by asking the caller about a number. Open addressing with linear
// probing over a table sized once, from the most numbers it will hold, to
// at most two thirds full.
class RefTable {
 public:
  explicit RefTable(size_t most) {
    if (most != 0) AssignFresh(table_, most + most / 2 + 1, Slot{0, kNone});
  }

  // Starts loading where a key of `hash` would be.
  void Prefetch(uint64_t hash) const {
    if (!table_.empty()) __builtin_prefetch(&table_[Start(hash)]);
  }

  // The number whose key has `hash` and satisfies `same(number)`, or kNone.
  template <typename Same>
  uint32_t Find(uint64_t hash, Same same) const {
    if (table_.empty()) return kNone;
    const auto tag = static_cast<uint32_t>(hash);
    for (size_t i = Start(hash);; i = Next(i)) {
      const Slot& s = table_[i];
      if (s.ref == kNone) return kNone;
      if (s.tag == tag && same(s.ref)) return s.ref;
    }
  }

  // Adds `ref` unless a number of an equal key is there. Returns where the
  // key's number is kept (the caller may put another number of the same key
  // there) and whether `ref` was added.
  template <typename Same>
  std::pair<uint32_t*, bool> Insert(uint64_t hash, uint32_t ref, Same same) {
    const auto tag = static_cast<uint32_t>(hash);
    for (size_t i = Start(hash);; i = Next(i)) {
      Slot& s = table_[i];
      if (s.ref == kNone) {
        s = Slot{tag, ref};
        return {&s.ref, true};
      }
      if (s.tag == tag && same(s.ref)) return {&s.ref, false};
    }
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t ref;
  };

  size_t Start(uint64_t hash) const { return ((hash >> 32) * table_.size()) >> 32; }
  size_t Next(size_t i) const { return i + 1 == table_.size() ? 0 : i + 1; }

  std::vector<Slot> table_;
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

// What an action will be made of, kept small until the actions are sorted.
enum class Step : uint8_t {
  kListedConflict,      // `other`: the conflict
  kMatches,             // `desired`, `actual`
  kDiffers,             // `desired`, `actual`
  kAdopt,               // `desired`, `other`: the adopted record
  kOtherOwner,          // `desired`, `actual`
  kRecreate,            // `desired`, `other`: the managed row
  kAbsent,              // `desired`
  kHold,                // `other`: the hold, `actual` when the slot has a record
  kRemoved,             // `actual`
  kDuplicateOwnership,  // `other`: the managed row
  kRetireOwnership,     // `other`: the managed row
};

struct Pending {
  uint32_t desired = kNone;
  uint32_t actual = kNone;
  uint32_t other = kNone;
  Step step;
};

// An action's place: the first twelve bytes of its name, zero-padded, as
// big-endian numbers (comparing them orders names as their bytes do
// whenever they differ), and its position among the pending actions.
struct Order {
  uint64_t hi;
  uint32_t lo;
  uint32_t seq;
};

Order OrderOf(std::string_view name, uint32_t seq) {
  unsigned char buf[12] = {};
  if (!name.empty()) std::memcpy(buf, name.data(), std::min<size_t>(name.size(), sizeof buf));
  Order o{0, 0, seq};
  for (int i = 0; i < 8; ++i) o.hi = (o.hi << 8) | buf[i];
  for (int i = 8; i < 12; ++i) o.lo = (o.lo << 8) | buf[i];
  return o;
}

// Lookups of records a batch at a time: `start(i, k)` for each record of a
// batch (k: its place in the batch) works out hashes and prefetches where
// they lead, `finish(i, k)` then does the lookups, whose memory loads
// overlap instead of waiting one after the other.
constexpr uint32_t kBatch = 16;

template <typename Start, typename Finish>
void InBatches(size_t n, Start start, Finish finish) {
  for (uint32_t base = 0; base < n; base += kBatch) {
    const auto end = static_cast<uint32_t>(std::min<size_t>(n, base + kBatch));
    for (uint32_t i = base; i < end; ++i) start(i, i - base);
    for (uint32_t i = base; i < end; ++i) finish(i, i - base);
  }
}

// Plans one zone. Records are referred to by their positions in the
// states' lists.
class Planner {
 public:
  Planner(const dnsrecord::DesiredState& desired, const dnsrecord::ActualState& actual,
          std::deque<ActualRecord>& adopted)
      : desired_(desired),
        actual_(actual),
        zone_(actual.zone_id),
        adopted_(adopted),
        conflicts_(desired.conflicts.size()),
        holds_(desired.holds.size()),
        slot_index_(desired.records.size() + actual.records.size()),
        ids_(actual.records.size()),
        names_(actual.records.size()),
        missing_(actual.missing_managed.size()) {}

  Plan Run() {
    slots_.reserve(desired_.records.size() + actual_.records.size());
    PlanListedConflicts();
    IndexDesired();
    IndexActual();
    ReserveActions();
    PlanDesired();
    PlanHolds();
    PlanRemoved();
    PlanMissing();
    return Sorted();
  }

 private:
  // An owner slot: the desired record that asks for it (the first indexed
  // one) and the first managed provider record of it, either possibly
  // absent. `taken`: the provider record was adopted for another owner;
  // `looked_up`: a desired record of the slot was planned against it.
  struct Slot {
    uint32_t desired = kNone;
    uint32_t actual = kNone;
    bool taken = false;
    bool looked_up = false;
  };

  // Per desired record: outside the zone (or named in a conflict), in
  // `slots_` at a position, or left out of the index but planned should
  // another record ask for its slot.
  static constexpr uint32_t kOutside = kNone;
  static constexpr uint32_t kUnindexed = kNone - 1;
  static constexpr uint32_t kToIndex = kNone - 2;  // while indexing

  const DesiredRecord& D(uint32_t i) const { return desired_.records[i]; }
  const ActualRecord& A(uint32_t i) const { return actual_.records[i]; }

  bool ConflictNamed(std::string_view name, std::string_view type) const {
    if (desired_.conflicts.empty()) return false;
    return conflicts_.Find(NameHash(name, type), [&](uint32_t c) {
             const Conflict& k = desired_.conflicts[c];
             return SameName(k.name, k.type, name, type);
           }) != kNone;
  }

  bool Held(const OwnerRef& owner, std::string_view type, uint64_t hash) const {
    if (hold_order_.empty()) return false;
    return holds_.Find(hash, [&](uint32_t h) {
             const Hold& k = desired_.holds[h];
             return SameSlot(k.owner, k.type, owner, type);
           }) != kNone;
  }

  bool SlotIs(uint32_t s, const OwnerRef& owner, std::string_view type) const {
    const Slot& slot = slots_[s];
    if (slot.desired != kNone) {
      const DesiredRecord& d = D(slot.desired);
      return SameSlot(d.owner, d.type, owner, type);
    }
    const ActualRecord& a = A(slot.actual);
    return SameSlot(a.owner, a.record.type, owner, type);
  }

  uint32_t FindSlot(const OwnerRef& owner, std::string_view type, uint64_t hash) const {
    return slot_index_.Find(hash, [&](uint32_t s) { return SlotIs(s, owner, type); });
  }

  uint32_t AddSlot(const OwnerRef& owner, std::string_view type, uint64_t hash) {
    const auto next = static_cast<uint32_t>(slots_.size());
    auto [at, added] =
        slot_index_.Insert(hash, next, [&](uint32_t s) { return SlotIs(s, owner, type); });
    if (added) slots_.emplace_back();
    return *at;
  }

  // The slot's provider record unless it was adopted, or kNone.
  uint32_t SlotRecord(const OwnerRef& owner, std::string_view type, uint64_t hash) const {
    const uint32_t s = FindSlot(owner, type, hash);
    if (s == kNone || slots_[s].taken) return kNone;
    return slots_[s].actual;
  }

  bool SlotWanted(const OwnerRef& owner, std::string_view type, uint64_t hash) const {
    const uint32_t s = FindSlot(owner, type, hash);
    return (s != kNone && slots_[s].desired != kNone) || Held(owner, type, hash);
  }

  // The first managed row of the slot whose provider record is gone, unless
  // used already, or kNone.
  uint32_t MissingRow(const OwnerRef& owner, std::string_view type) const {
    if (missing_order_.empty()) return kNone;
    const uint32_t m = missing_.Find(SlotHash(owner, type), [&](uint32_t k) {
      const ManagedRecord& row = actual_.missing_managed[k];
      return SameSlot(row.owner, row.type, owner, type);
    });
    return m == kNone || missing_used_[m] != 0 ? kNone : m;
  }

  void Add(const Pending& p) {
    const auto seq = static_cast<uint32_t>(pending_.size());
    pending_.push_back(p);
    order_.push_back(OrderOf(Build(p).name, seq));
  }

  // Conflicts of the desired state.
  void PlanListedConflicts() {
    for (uint32_t i = 0; i < desired_.conflicts.size(); ++i) {
      const Conflict& c = desired_.conflicts[i];
      if (c.zone_id != zone_) continue;
      conflicts_.Insert(NameHash(c.name, c.type), i, [&](uint32_t k) {
        const Conflict& other = desired_.conflicts[k];
        return SameName(other.name, other.type, c.name, c.type);
      });
      Add(Pending{.other = i, .step = Step::kListedConflict});
      blocked_ = true;
    }
  }

  void IndexDesired() {
    AssignFresh(marks_, desired_.records.size(), kOutside);
    uint64_t hashes[kBatch];
    InBatches(
        desired_.records.size(),
        [&](uint32_t i, uint32_t k) {
          const DesiredRecord& d = D(i);
          if (d.zone_id != zone_ || ConflictNamed(d.name, d.type)) return;
          ++wanted_;
          if (d.name.empty() || d.type.empty() || d.value.empty() || d.ttl < 0 ||
              !dnsrecord::Validate(d.owner)) {
            marks_[i] = kUnindexed;
            return;
          }
          hashes[k] = SlotHash(d.owner, d.type);
          slot_index_.Prefetch(hashes[k]);
          marks_[i] = kToIndex;
        },
        [&](uint32_t i, uint32_t k) {
          if (marks_[i] != kToIndex) return;
          const uint32_t s = AddSlot(D(i).owner, D(i).type, hashes[k]);
          if (slots_[s].desired == kNone) slots_[s].desired = i;
          marks_[i] = s;
        });
    for (uint32_t i = 0; i < desired_.holds.size(); ++i) {
      const Hold& h = desired_.holds[i];
      if (h.zone_id != zone_ || h.type.empty() || h.name.empty() || h.reason.empty()) continue;
      if (!dnsrecord::Validate(h.owner)) continue;
      auto added = holds_.Insert(SlotHash(h.owner, h.type), i, [&](uint32_t k) {
        const Hold& other = desired_.holds[k];
        return SameSlot(other.owner, other.type, h.owner, h.type);
      });
      if (added.second) hold_order_.push_back(i);
    }
  }

  // Provider records by ID (the first of an ID counts), by name and type (a
  // circular list per name in input order: the table keeps the last one,
  // `next_` leads from it to the first) and managed ones by owner slot.
  void IndexActual() {
    AssignFresh(next_, actual_.records.size(), kNone);
    struct Hashes {
      uint64_t id;
      uint64_t name;
      uint64_t slot;
      bool usable;
      bool owned;
    } hashes[kBatch];
    InBatches(
        actual_.records.size(),
        [&](uint32_t i, uint32_t k) {
          const ActualRecord& a = A(i);
          const provider::Record& r = a.record;
          Hashes& h = hashes[k];
          h.usable = !r.id.empty() && !r.name.empty() && !r.type.empty() && !r.value.empty();
          if (!h.usable) return;
          h.id = IDHash(r.id);
          h.name = NameHash(r.name, r.type);
          ids_.Prefetch(h.id);
          names_.Prefetch(h.name);
          h.owned = a.managed && !a.managed_record_id.empty() && dnsrecord::Validate(a.owner);
          if (!h.owned) return;
          h.slot = SlotHash(a.owner, r.type);
          slot_index_.Prefetch(h.slot);
        },
        [&](uint32_t i, uint32_t k) {
          const Hashes& h = hashes[k];
          if (!h.usable) return;
          const ActualRecord& a = A(i);
          const provider::Record& r = a.record;
          if (!ids_.Insert(h.id, i, [&](uint32_t o) { return A(o).record.id == r.id; }).second) {
            return;
          }
          auto [last, first_of_name] = names_.Insert(h.name, i, [&](uint32_t o) {
            return SameName(A(o).record.name, A(o).record.type, r.name, r.type);
          });
          if (first_of_name) {
            next_[i] = i;
          } else {
            next_[i] = next_[*last];
            next_[*last] = i;
            *last = i;
          }
          if (!h.owned) return;
          const uint32_t s = AddSlot(a.owner, r.type, h.slot);
          if (slots_[s].actual != kNone) return;
          slots_[s].actual = i;
          if (slots_[s].desired == kNone) ++unasked_;
        });
    for (uint32_t i = 0; i < actual_.missing_managed.size(); ++i) {
      const ManagedRecord& m = actual_.missing_managed[i];
      if (m.zone_id != zone_ || !dnsrecord::Validate(m)) continue;
      auto added = missing_.Insert(SlotHash(m.owner, m.type), i, [&](uint32_t k) {
        const ManagedRecord& other = actual_.missing_managed[k];
        return SameSlot(other.owner, other.type, m.owner, m.type);
      });
      if (added.second) missing_order_.push_back(i);
    }
    missing_used_.assign(actual_.missing_managed.size(), 0);
  }

  // Room for the actions still to plan, their pages mapped at once: at
  // most one per desired record of the zone (more only for one that
  // conflicts with several provider records), hold, managed record of a
  // slot nobody asks for and managed row whose record is gone.
  void ReserveActions() {
    const size_t most =
        pending_.size() + wanted_ + hold_order_.size() + unasked_ + missing_order_.size();
    ReserveFresh(pending_, most);
    ReserveFresh(order_, most);
  }

  // A slot counts as wanted when its owner still wants or holds it: records
  // of such slots are never adopted by another owner.
  void PlanDesired() {
    for (uint32_t i = 0; i < desired_.records.size(); ++i) {
      uint32_t s = marks_[i];
      if (s == kOutside) continue;
      const DesiredRecord& d = D(i);
      if (s == kUnindexed) {
        // Planned only when another record of its slot is in the index.
        s = FindSlot(d.owner, d.type, SlotHash(d.owner, d.type));
        if (s == kNone || slots_[s].desired == kNone) continue;
      }
      Slot& slot = slots_[s];
      if (slot.actual != kNone) {
        slot.looked_up = true;
        if (!slot.taken) {
          const bool same = RecordsEqual(d, A(slot.actual).record);
          Add(Pending{.desired = i,
                      .actual = slot.actual,
                      .step = same ? Step::kMatches : Step::kDiffers});
          continue;
        }
      }
      const uint32_t last = names_.Find(NameHash(d.name, d.type), [&](uint32_t k) {
        return SameName(A(k).record.name, A(k).record.type, d.name, d.type);
      });
      if (last != kNone) {
        PlanNamed(i, last);
        continue;
      }
      if (const uint32_t m = MissingRow(d.owner, d.type); m != kNone) {
        Add(Pending{.desired = i, .other = m, .step = Step::kRecreate});
      } else {
        Add(Pending{.desired = i, .step = Step::kAbsent});
      }
    }
  }

  // A desired record whose name and type the provider has records of
  // (`last` is the last of them): adopts the first that no owner wants,
  // else conflicts with each of another owner.
  void PlanNamed(uint32_t i, uint32_t last) {
    const DesiredRecord& d = D(i);
    const uint32_t first = next_[last];
    uint32_t taken = kNone;
    for (uint32_t n = first;; n = next_[n]) {
      const ActualRecord& c = A(n);
      if (!c.managed) {
        taken = n;
        break;
      }
      const uint64_t own_hash = SlotHash(c.owner, c.record.type);
      if (!SlotWanted(c.owner, c.record.type, own_hash)) {
        taken = n;
        if (uint32_t own = FindSlot(c.owner, c.record.type, own_hash);
            own != kNone && slots_[own].actual != kNone) {
          slots_[own].taken = true;
        }
        break;
      }
      if (n == last) break;
    }
    if (taken != kNone) {
      ActualRecord& adopted = adopted_.emplace_back(A(taken));
      adopted.managed = true;
      adopted.owner = d.owner;
      if (const uint32_t m = MissingRow(d.owner, d.type); m != kNone) {
        adopted.managed_record_id = actual_.missing_managed[m].id;
        missing_used_[m] = 1;
      }
      Add(Pending{.desired = i, .other = static_cast<uint32_t>(adopted_.size() - 1),
                  .step = Step::kAdopt});
      return;
    }
    for (uint32_t n = first;; n = next_[n]) {
      const ActualRecord& c = A(n);
      if (!c.managed || c.owner != d.owner) {
        Add(Pending{.desired = i, .actual = n, .step = Step::kOtherOwner});
        blocked_ = true;
      }
      if (n == last) break;
    }
  }

  void PlanHolds() {
    for (uint32_t h : hold_order_) {
      const Hold& hold = desired_.holds[h];
      const uint32_t a = SlotRecord(hold.owner, hold.type, SlotHash(hold.owner, hold.type));
      Add(Pending{.actual = a, .other = h, .step = Step::kHold});
    }
  }

  // Managed records nobody wants any more. Every slot a desired record asks
  // for was looked up above, so those with a record are marked.
  void PlanRemoved() {
    for (const Slot& slot : slots_) {
      if (slot.actual == kNone || slot.taken || slot.looked_up) continue;
      const ActualRecord& a = A(slot.actual);
      if (Held(a.owner, a.record.type, SlotHash(a.owner, a.record.type))) continue;
      if (ConflictNamed(a.record.name, a.record.type)) continue;
      Add(Pending{.actual = slot.actual, .step = Step::kRemoved});
    }
  }

  // Managed rows whose provider record is gone.
  void PlanMissing() {
    for (uint32_t m : missing_order_) {
      if (missing_used_[m] != 0) continue;
      const ManagedRecord& row = actual_.missing_managed[m];
      const uint64_t hash = SlotHash(row.owner, row.type);
      if (Held(row.owner, row.type, hash)) continue;
      const uint32_t s = FindSlot(row.owner, row.type, hash);
      if (s != kNone && slots_[s].desired != kNone) {
        if (!slots_[s].taken && slots_[s].actual != kNone) {
          Add(Pending{.other = m, .step = Step::kDuplicateOwnership});
        }
        continue;
      }
      Add(Pending{.other = m, .step = Step::kRetireOwnership});
    }
  }

  // Starts loading what building the action reads of its records.
  void Prefetch(const Pending& p) const {
    if (p.desired != kNone) {
      const DesiredRecord& d = D(p.desired);
      __builtin_prefetch(&d.name);
      __builtin_prefetch(&d.value);
    } else if (p.actual != kNone) {
      const ActualRecord& a = A(p.actual);
      __builtin_prefetch(&a.record.name);
      __builtin_prefetch(&a.record.value);
    }
  }

  Action Build(const Pending& p) const {
    const DesiredRecord* d = p.desired == kNone ? nullptr : &D(p.desired);
    const ActualRecord* a = p.actual == kNone ? nullptr : &A(p.actual);
    switch (p.step) {
      case Step::kListedConflict: {
        const Conflict& c = desired_.conflicts[p.other];
        Action act;
        act.kind = kActionConflict;
        act.name = c.name;
        act.type = c.type;
        act.owners = c.owners;
        act.reason = kReasonNamingConflict;
        return act;
      }
      case Step::kMatches:
        return ActionFor(kActionNoop, d, a, kReasonMatches);
      case Step::kDiffers:
        return ActionFor(kActionUpdate, d, a, kReasonDiffers);
      case Step::kAdopt:
        return ActionFor(kActionUpdate, d, &adopted_[p.other], kReasonAdopt);
      case Step::kOtherOwner:
        return ActionFor(kActionConflict, d, a, kReasonOtherOwner);
      case Step::kRecreate: {
        Action act = ActionFor(kActionCreate, d, nullptr, kReasonRecreate);
        act.missing = &actual_.missing_managed[p.other];
        return act;
      }
      case Step::kAbsent:
        return ActionFor(kActionCreate, d, nullptr, kReasonAbsent);
      case Step::kHold: {
        const Hold& h = desired_.holds[p.other];
        Action act;
        act.kind = kActionNoop;
        act.held = true;
        act.name = h.name;
        act.type = h.type;
        act.owner = &h.owner;
        act.reason = h.reason;
        if (a != nullptr) {
          act.actual = a;
          act.value = a->record.value;
        }
        return act;
      }
      case Step::kRemoved:
        return ActionFor(kActionDelete, nullptr, a, kReasonRemoved);
      case Step::kDuplicateOwnership:
        return ActionForMissing(kReasonDuplicateOwnership, actual_.missing_managed[p.other]);
      case Step::kRetireOwnership:
        return ActionForMissing(kReasonRetireOwnership, actual_.missing_managed[p.other]);
    }
    return Action{};
  }

  // Whether the action planned `x`th goes before the `y`th, their names
  // starting alike. Kept out of line so that the sort's usual comparison
  // stays small enough to be inlined.
  [[gnu::noinline]] bool Before(uint32_t x, uint32_t y) const {
    const Action a = Build(pending_[x]);
    const Action b = Build(pending_[y]);
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    if (int c = a.type.compare(b.type); c != 0) return c < 0;
    if (int c = a.kind.compare(b.kind); c != 0) return c < 0;
    if (int c = a.owner->kind.compare(b.owner->kind); c != 0) return c < 0;
    if (int c = a.owner->id.compare(b.owner->id); c != 0) return c < 0;
    return x < y;
  }

  // The actions ordered by name, type, kind, owner kind and owner ID
  // (bytes), then by when they were planned: one sort of the small
  // orders, then each action built once, in its place.
  Plan Sorted() {
    std::sort(order_.begin(), order_.end(), [&](const Order& x, const Order& y) {
      if (x.hi != y.hi) return x.hi < y.hi;
      if (x.lo != y.lo) return x.lo < y.lo;
      return Before(x.seq, y.seq);
    });
    Plan plan;
    plan.blocked = blocked_;
    plan.actions.reserve(order_.size());
    MapForWriting(plan.actions.data(), order_.size() * sizeof(Action));
    // Sorted, the actions visit their records out of order: the records
    // of the actions a few places ahead are loaded early.
    constexpr size_t kAhead = 8;
    const size_t n = order_.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) __builtin_prefetch(&pending_[order_[i + 2 * kAhead].seq]);
      if (i + kAhead < n) Prefetch(pending_[order_[i + kAhead].seq]);
      plan.actions.push_back(Build(pending_[order_[i].seq]));
    }
    return plan;
  }

  const dnsrecord::DesiredState& desired_;
  const dnsrecord::ActualState& actual_;
  const std::string& zone_;
  std::deque<ActualRecord>& adopted_;

  RefTable conflicts_;  // conflicts of the zone by name and type
  RefTable holds_;      // holds by owner slot, the first of a slot only
  std::vector<uint32_t> hold_order_;
  std::vector<uint32_t> marks_;  // per desired record
  RefTable slot_index_;          // positions in `slots_` by owner slot
  std::vector<Slot> slots_;
  RefTable ids_;
  RefTable names_;
  std::vector<uint32_t> next_;
  RefTable missing_;  // managed rows whose record is gone, the first of a slot only
  std::vector<uint32_t> missing_order_;
  std::vector<uint8_t> missing_used_;

  size_t wanted_ = 0;   // desired records of the zone not named in a conflict
  size_t unasked_ = 0;  // slots of managed records that no desired record asks for

  std::vector<Pending> pending_;
  std::vector<Order> order_;
  bool blocked_ = false;
};

}  // namespace detail_plan

bool RecordsEqual(const dnsrecord::DesiredRecord& desired, const provider::Record& actual) {
  return text::AsciiEqualFold(desired.name, actual.name) && desired.type == actual.type &&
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
  static const dnsrecord::DesiredState kNoDesired;
  static const dnsrecord::ActualState kNoActual;
  const dnsrecord::DesiredState& desired = desired_state ? *desired_state : kNoDesired;
  const dnsrecord::ActualState& actual = actual_state ? *actual_state : kNoActual;
  if (actual.zone_id.empty()) return errs::Fail(errs::New("actual DNS state zone ID is required"));

  auto records = std::make_shared<PlanRecords>();
  records->desired = std::move(desired_state);
  records->actual = std::move(actual_state);
  Plan plan = detail_plan::Planner(desired, actual, records->adopted).Run();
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
