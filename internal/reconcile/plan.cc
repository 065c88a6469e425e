#include "internal/reconcile/plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/netip/netip.h"
#include "internal/text/text.h"

namespace reconcile {
namespace detail_plan {

using dnsrecord::ActualRecord;
using dnsrecord::DesiredRecord;
using dnsrecord::Hold;
using dnsrecord::ManagedRecord;
using dnsrecord::OwnerSlot;
using dnsrecord::OwnerSlotHash;

// Names compare without regard to letter case: providers may report them
// in another case than they were written.
std::string NameKey(std::string_view name, std::string_view type) {
  std::string key = text::AsciiToLower(name);
  key += '\0';
  key += type;
  return key;
}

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
  act.kind = std::string(kind);
  act.reason = std::string(reason);
  if (d != nullptr) {
    act.desired = *d;
    act.owner = d->owner;
    act.name = d->name;
    act.type = d->type;
    act.value = d->value;
  }
  if (a != nullptr) {
    act.actual = *a;
    if (d == nullptr) {
      act.owner = a->owner;
      act.name = a->record.name;
      act.type = a->record.type;
      act.value = a->record.value;
    }
  }
  return act;
}

Action ActionForMissing(std::string_view reason, const ManagedRecord& m) {
  Action act;
  act.kind = std::string(kActionNoop);
  act.reason = std::string(reason);
  act.name = m.name;
  act.type = m.type;
  act.value = m.value;
  act.owner = m.owner;
  act.missing = m;
  return act;
}

struct Indexes {
  std::unordered_set<std::string> conflicts;
  std::unordered_map<OwnerSlot, const DesiredRecord*, OwnerSlotHash> desired;
  std::unordered_map<OwnerSlot, const Hold*, OwnerSlotHash> holds;
  std::vector<OwnerSlot> hold_order;
  std::unordered_map<std::string, std::vector<const ActualRecord*>> by_name;
  std::unordered_map<OwnerSlot, const ActualRecord*, OwnerSlotHash> by_slot;
  std::vector<OwnerSlot> slot_order;
  std::unordered_map<OwnerSlot, const ManagedRecord*, OwnerSlotHash> missing;
  std::vector<OwnerSlot> missing_order;
};

void IndexDesired(const dnsrecord::DesiredState& desired, const std::string& zone, Indexes& ix) {
  for (const DesiredRecord& d : desired.records) {
    if (d.zone_id != zone || d.name.empty() || d.type.empty() || d.value.empty() || d.ttl < 0) {
      continue;
    }
    if (!dnsrecord::Validate(d.owner)) continue;
    if (ix.conflicts.contains(NameKey(d.name, d.type))) continue;
    ix.desired.emplace(OwnerSlot{d.owner, d.type}, &d);
  }
  for (const Hold& h : desired.holds) {
    if (h.zone_id != zone || h.type.empty() || h.name.empty() || h.reason.empty()) continue;
    if (!dnsrecord::Validate(h.owner)) continue;
    OwnerSlot slot{h.owner, h.type};
    if (ix.holds.emplace(slot, &h).second) ix.hold_order.push_back(slot);
  }
}

void IndexActual(const dnsrecord::ActualState& actual, const std::string& zone, Indexes& ix) {
  std::unordered_set<std::string> seen_ids;
  for (const ActualRecord& a : actual.records) {
    const provider::Record& r = a.record;
    if (r.id.empty() || r.name.empty() || r.type.empty() || r.value.empty()) continue;
    if (!seen_ids.insert(r.id).second) continue;
    ix.by_name[NameKey(r.name, r.type)].push_back(&a);
    if (!a.managed || a.managed_record_id.empty() || !dnsrecord::Validate(a.owner)) continue;
    OwnerSlot slot{a.owner, r.type};
    if (ix.by_slot.emplace(slot, &a).second) ix.slot_order.push_back(slot);
  }
  for (const ManagedRecord& m : actual.missing_managed) {
    if (m.zone_id != zone || !dnsrecord::Validate(m)) continue;
    OwnerSlot slot{m.owner, m.type};
    if (ix.missing.emplace(slot, &m).second) ix.missing_order.push_back(slot);
  }
}

// Sorts through an index so the large actions move only once.
void SortActions(std::vector<Action>& actions) {
  std::vector<uint32_t> order(actions.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Action& a = actions[x];
    const Action& b = actions[y];
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    if (int c = a.type.compare(b.type); c != 0) return c < 0;
    if (int c = a.kind.compare(b.kind); c != 0) return c < 0;
    if (int c = a.owner.kind.compare(b.owner.kind); c != 0) return c < 0;
    return a.owner.id < b.owner.id;
  });
  std::vector<Action> sorted;
  sorted.reserve(actions.size());
  for (uint32_t i : order) sorted.push_back(std::move(actions[i]));
  actions = std::move(sorted);
}

}  // namespace detail_plan

bool RecordsEqual(const dnsrecord::DesiredRecord& desired, const provider::Record& actual) {
  return text::AsciiToLower(desired.name) == text::AsciiToLower(actual.name) &&
         desired.type == actual.type && detail_plan::ValuesEqual(desired.value, actual.value) &&
         (desired.ttl == 0 || desired.ttl == actual.ttl);
}

errs::Result<Plan> Diff(const dnsrecord::DesiredState& desired,
                        const dnsrecord::ActualState& actual) {
  using namespace detail_plan;
  if (actual.zone_id.empty()) return errs::Fail(errs::New("actual DNS state zone ID is required"));
  const std::string& zone = actual.zone_id;
  Plan plan;
  plan.actions.reserve(desired.records.size() + actual.records.size() +
                       desired.conflicts.size());
  Indexes ix;

  // Conflicts of the desired state.
  for (const dnsrecord::Conflict& c : desired.conflicts) {
    if (c.zone_id != zone) continue;
    ix.conflicts.insert(NameKey(c.name, c.type));
    Action act;
    act.kind = std::string(kActionConflict);
    act.name = c.name;
    act.type = c.type;
    act.owners = c.owners;
    act.reason = std::string(kReasonNamingConflict);
    plan.actions.push_back(std::move(act));
    plan.blocked = true;
  }

  IndexDesired(desired, zone, ix);
  IndexActual(actual, zone, ix);

  // A slot counts as wanted when its owner still wants or holds it: records
  // of such slots are never adopted by another owner.
  auto slot_wanted = [&](const OwnerSlot& s) {
    return ix.desired.contains(s) || ix.holds.contains(s);
  };

  for (const DesiredRecord& d : desired.records) {
    if (d.zone_id != zone) continue;
    if (ix.conflicts.contains(NameKey(d.name, d.type))) continue;
    OwnerSlot slot{d.owner, d.type};
    if (!ix.desired.contains(slot)) continue;

    if (auto it = ix.by_slot.find(slot); it != ix.by_slot.end()) {
      const ActualRecord* a = it->second;
      if (RecordsEqual(d, a->record)) {
        plan.actions.push_back(ActionFor(kActionNoop, &d, a, kReasonMatches));
      } else {
        plan.actions.push_back(ActionFor(kActionUpdate, &d, a, kReasonDiffers));
      }
      continue;
    }

    auto list_it = ix.by_name.find(NameKey(d.name, d.type));
    if (list_it != ix.by_name.end() && !list_it->second.empty()) {
      const auto& list = list_it->second;
      const ActualRecord* taken = nullptr;
      for (const ActualRecord* c : list) {
        if (!c->managed) {
          taken = c;
          break;
        }
        OwnerSlot own{c->owner, c->record.type};
        if (!slot_wanted(own)) {
          taken = c;
          ix.by_slot.erase(own);
          break;
        }
      }
      if (taken != nullptr) {
        ActualRecord copy = *taken;
        copy.managed = true;
        copy.owner = d.owner;
        if (auto m = ix.missing.find(slot); m != ix.missing.end()) {
          copy.managed_record_id = m->second->id;
          ix.missing.erase(m);
        }
        plan.actions.push_back(ActionFor(kActionUpdate, &d, &copy, kReasonAdopt));
        continue;
      }
      for (const ActualRecord* c : list) {
        if (c->managed && c->owner == d.owner) continue;
        plan.actions.push_back(ActionFor(kActionConflict, &d, c, kReasonOtherOwner));
        plan.blocked = true;
      }
      continue;
    }

    if (auto m = ix.missing.find(slot); m != ix.missing.end()) {
      Action act = ActionFor(kActionCreate, &d, nullptr, kReasonRecreate);
      act.missing = *m->second;
      plan.actions.push_back(std::move(act));
    } else {
      plan.actions.push_back(ActionFor(kActionCreate, &d, nullptr, kReasonAbsent));
    }
  }

  // Holds.
  for (const OwnerSlot& slot : ix.hold_order) {
    const dnsrecord::Hold& h = *ix.holds.at(slot);
    Action act;
    act.kind = std::string(kActionNoop);
    act.held = true;
    act.name = h.name;
    act.type = h.type;
    act.owner = h.owner;
    act.reason = h.reason;
    if (auto it = ix.by_slot.find(slot); it != ix.by_slot.end()) {
      act.actual = *it->second;
      act.value = it->second->record.value;
    }
    plan.actions.push_back(std::move(act));
  }

  // Deletions of managed records nobody wants any more.
  for (const OwnerSlot& slot : ix.slot_order) {
    auto it = ix.by_slot.find(slot);
    if (it == ix.by_slot.end()) continue;
    if (slot_wanted(slot)) continue;
    const ActualRecord* a = it->second;
    if (ix.conflicts.contains(NameKey(a->record.name, a->record.type))) continue;
    plan.actions.push_back(ActionFor(kActionDelete, nullptr, a, kReasonRemoved));
  }

  // Managed rows whose provider record is gone.
  for (const OwnerSlot& slot : ix.missing_order) {
    auto it = ix.missing.find(slot);
    if (it == ix.missing.end() || ix.holds.contains(slot)) continue;
    if (ix.desired.contains(slot)) {
      if (ix.by_slot.contains(slot)) {
        plan.actions.push_back(ActionForMissing(kReasonDuplicateOwnership, *it->second));
      }
      continue;
    }
    plan.actions.push_back(ActionForMissing(kReasonRetireOwnership, *it->second));
  }

  SortActions(plan.actions);
  return plan;
}

nlohmann::ordered_json ToJson(const Action& action) {
  nlohmann::ordered_json j;
  j["action"] = action.kind;
  j["record"] = action.name;
  j["type"] = action.type;
  if (!action.value.empty()) j["value"] = action.value;
  j["owner"] = dnsrecord::ToJson(action.owner);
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
