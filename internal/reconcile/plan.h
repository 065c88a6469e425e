// Planning one zone: the desired records, holds and conflicts compared with
// the records present at the provider give an ordered list of actions.
#pragma once

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/dnsrecord/actual.h"
#include "internal/dnsrecord/desired.h"
#include "internal/errs/errs.h"

namespace reconcile {

using ActionKind = std::string_view;
inline constexpr std::string_view kActionCreate = "create";
inline constexpr std::string_view kActionUpdate = "update";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kActionNoop = "noop";
inline constexpr std::string_view kActionConflict = "conflict";

// Reasons of planned actions.
inline constexpr std::string_view kReasonNamingConflict =
    "desired DNS state contains a naming conflict";
inline constexpr std::string_view kReasonOtherOwner =
    "another owner uses the desired name and type";
inline constexpr std::string_view kReasonMatches =
    "desired record already matches managed provider record";
inline constexpr std::string_view kReasonDiffers =
    "managed provider record differs from desired state";
inline constexpr std::string_view kReasonAdopt =
    "existing provider record will be adopted and updated";
inline constexpr std::string_view kReasonRecreate =
    "owned provider record is absent and will be recreated";
inline constexpr std::string_view kReasonAbsent = "provider record is absent";
inline constexpr std::string_view kReasonRemoved = "managed record removed from desired state";
inline constexpr std::string_view kReasonDuplicateOwnership =
    "duplicate local ownership for an absent provider record will be retired";
inline constexpr std::string_view kReasonRetireOwnership =
    "owned provider record is absent and local ownership will be retired";

// The records a plan's actions refer to: the two states it was planned from
// and the actual records as they will be once adopted. Shared by the plan
// and every plan made from its actions, so the references stay valid.
struct PlanRecords {
  std::shared_ptr<const dnsrecord::DesiredState> desired;
  std::shared_ptr<const dnsrecord::ActualState> actual;
  std::deque<dnsrecord::ActualRecord> adopted;
};

// The owner of actions that have none (conflicts of the desired state).
inline const dnsrecord::OwnerRef kNoOwner{};

// One planned step. It refers to records instead of holding copies: the
// texts are views into them and the record pointers are null when absent.
// What it refers to lives as long as the plan's `records` (or, for an
// action made by hand, as long as its maker keeps it).
// JSON: "action", "record", "type", "value" (left out when empty), "owner"
// (always), "owners" (left out when empty), "reason".
struct Action {
  ActionKind kind;
  std::string_view name;
  std::string_view type;
  std::string_view value;
  const dnsrecord::OwnerRef* owner = &kNoOwner;
  std::span<const dnsrecord::OwnerRef> owners;
  const dnsrecord::DesiredRecord* desired = nullptr;
  const dnsrecord::ActualRecord* actual = nullptr;
  const dnsrecord::ManagedRecord* missing = nullptr;
  std::string_view reason;
  bool held = false;
};

// A zone's actions and whether any of them is a conflict.
struct Plan {
  std::vector<Action> actions;
  bool blocked = false;
  std::shared_ptr<const PlanRecords> records;
};

// Plans the zone of `actual` (its zone ID) against the desired state of all
// zones. The plan refers to both states and keeps them alive. The only
// error is "actual DNS state zone ID is required".
errs::Result<Plan> Diff(std::shared_ptr<const dnsrecord::DesiredState> desired,
                        std::shared_ptr<const dnsrecord::ActualState> actual);

// The same on copies of the two states.
errs::Result<Plan> Diff(const dnsrecord::DesiredState& desired,
                        const dnsrecord::ActualState& actual);

// Whether the provider record already is what the desired record asks for:
// same name (letter case aside), same type, same value (addresses compared
// as addresses, so "2001:DB8::1" equals "2001:db8::1"), and a desired TTL of
// 0 or the provider's TTL.
bool RecordsEqual(const dnsrecord::DesiredRecord& desired, const provider::Record& actual);

nlohmann::ordered_json ToJson(const Action& action);
nlohmann::ordered_json ToJson(const Plan& plan);

}  // namespace reconcile
