/*
 * Manages stored node publications and turns them into the desired records of the active devices.
 * Changes that could put a name into use run inside a store transaction: the publication is
 * completed, validated and compared with the others in its zone by prepare, and written only if
 * that passes. Callers get a View, which joins the publication with its managed state from the
 * store. The record build reads nodes, publications and zones, drops what cannot publish, and
 * leaves the rest to Build.
 */
#include "internal/nodepublication/service/service.h"

#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/text/text.h"

namespace nodepublication::service {

namespace detail_nodepublication_service {

// A timestamp that is present but zero counts as not retired, so testing has_value() alone would
// give a different answer.
bool Retired(const NodePublication& p) { return p.retired_at.has_value() && *p.retired_at != timeutil::Time{}; }

// Marks a broken rule as the caller's mistake. Store errors are passed on without this wrapper, so
// they keep whatever kind they already have.
errs::Error ValidationError(errs::Error cause) { return apperror::New(apperror::kValidation, std::move(cause)); }

// "A" and "AAAA" never overlap; "auto" overlaps with either.
bool RecordTypesOverlap(std::string_view a, std::string_view b) {
  return a == kRecordTypeAuto || b == kRecordTypeAuto || text::EqualFold(a, b);
}

// The node reduced to what record names are derived from.
Node BuilderNode(const std::string& id, const std::string& hostname) {
  Node n;
  n.id = id;
  n.hostname = hostname;
  return n;
}

// An absent time becomes JSON null, so the key stays in the output. J is a parameter because both
// the ordered and the sorted JSON type are served.
template <typename J>
J TimeOrNull(const std::optional<timeutil::Time>& t) {
  if (!t) return J(nullptr);
  return J(timeutil::FormatRFC3339(*t));
}

// Shared by both to_json overloads so their fields cannot drift apart. With ordered_json the keys
// appear in the order they are assigned here; plain json sorts them by name.
template <typename J>
void ViewToJson(J& j, const View& v) {
  j = J::object();
  j["id"] = v.id;
  j["node_id"] = v.node_id;
  j["zone_id"] = v.zone_id;
  j["mode"] = v.mode;
  j["record_name"] = v.record_name;
  j["record_type"] = v.record_type;
  j["ttl"] = v.ttl;
  j["enabled"] = v.enabled;
  j["retired_at"] = TimeOrNull<J>(v.retired_at);
  j["managed"] = v.managed;
  j["safe_delete"] = v.safe_delete;
  j["stale_at"] = TimeOrNull<J>(v.stale_at);
  j["pending_delete_at"] = TimeOrNull<J>(v.pending_delete_at);
  j["delete_eligible_at"] = TimeOrNull<J>(v.delete_eligible_at);
  j["created_at"] = timeutil::FormatRFC3339(v.created_at);
  j["updated_at"] = timeutil::FormatRFC3339(v.updated_at);
}

}  // namespace detail_nodepublication_service

namespace dnps = detail_nodepublication_service;

// Counts presence, not content: an empty record name, a TTL of 0 or enabled set to false is still
// a change.
bool UpdateInput::Empty() const {
  return !mode && !record_name && !record_type && !ttl && !enabled;
}

void to_json(nlohmann::ordered_json& j, const View& view) { dnps::ViewToJson(j, view); }
void to_json(nlohmann::json& j, const View& view) { dnps::ViewToJson(j, view); }

errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const repository::NodeStore> nodes,
                                                  std::shared_ptr<const repository::NodePublicationStore> publications,
                                                  std::shared_ptr<const repository::ZoneStore> zones) {
  // Refused up front because the methods use the three stores without checking them for null.
  if (!nodes || !publications || !zones) {
    return errs::Fail(errs::New("node publication manager dependencies must not be nil"));
  }
  return std::shared_ptr<Manager>(new Manager(std::move(nodes), std::move(publications), std::move(zones)));
}

// The system clock is the fallback when no clock has been set.
timeutil::Time Manager::currentTime() const {
  if (clock_) return clock_->Now();
  return timeutil::SystemClock().Now();
}

// Uses the configured random source if there is one, otherwise a secure one created for this call.
errs::Result<std::string> Manager::newID() const {
  if (random_) return ident::NewID(*random_);
  ident::SecureRandom secure;
  return ident::NewID(secure);
}

// Returns the publication in the form to be stored, or the first error. It must run in the
// transaction that does the write, so that the node, the zone and the competing publications are
// read through the same transaction.
errs::Result<NodePublication> Manager::prepare(const ctx::Context& c, database::Tx& tx,
                                               const NodePublication& publication) const {
  auto normalized = Normalize(publication);
  if (!normalized) return errs::Fail(dnps::ValidationError(normalized.error()));
  NodePublication p = std::move(*normalized);
  if (auto st = Validate(p); !st) return errs::Fail(dnps::ValidationError(st.error()));

  auto node = nodes_->GetTx(c, &tx, p.node_id);
  if (!node) return errs::Fail(node.error());
  auto zone = zones_->GetTx(c, &tx, p.zone_id);
  if (!zone) return errs::Fail(zone.error());

  if (p.mode == kModeCustom) {
    // A custom name without a dot is taken as a host label and completed: "nas" in zone
    // "example.com" with prefix "home" becomes "nas.home.example.com". This follows Normalize,
    // which has already removed a trailing dot, so "nas." is completed too. A name that has a dot
    // is left alone and must lie inside the record base by itself.
    if (p.record_name.find('.') == std::string::npos) {
      p.record_name += "." + dnszone::RecordBase(*zone);
    }
    if (auto st = ValidateForZone(p, *zone); !st) return errs::Fail(dnps::ValidationError(st.error()));
  }
  // Something that will not be published takes up no name, so it can be saved even if its host
  // name gives no usable label or its name is in use elsewhere.
  if (!p.enabled || p.mode == kModeDisabled) return p;

  auto name = RecordName(p, dnps::BuilderNode(node->id, node->hostname), *zone);
  if (!name) return errs::Fail(dnps::ValidationError(name.error()));
  // Used only for the suggestion in the conflict message; the comparison works on the finished
  // record name.
  const std::string hostname = text::ToLower(text::TrimSpace(node->hostname));
  if (auto st = ensureNoNodeRecordCollision(c, tx, p, *name, *zone, hostname); !st) return errs::Fail(st.error());
  return p;
}

// Fails with a conflict if another live publication in the same zone resolves to the same name
// with an overlapping type. An "A" and an "AAAA" publication may therefore share a name, but
// "auto" shares with neither.
errs::Status Manager::ensureNoNodeRecordCollision(const ctx::Context& c, database::Tx& tx,
                                                  const NodePublication& candidate,
                                                  const std::string& name, const dnszone::Zone& zone,
                                                  const std::string& hostname) const {
  auto stored = publications_->ListTx(c, &tx);
  if (!stored) return errs::Fail(stored.error());
  for (const NodePublication& other : *stored) {
    // Skipping its own ID keeps an update from clashing with the stored copy of itself. Skipping
    // other zones is also what makes it right to use the candidate's zone for every name below.
    if (other.id == candidate.id || other.zone_id != candidate.zone_id) continue;
    if (!other.enabled || other.mode == kModeDisabled || dnps::Retired(other)) continue;
    if (!dnps::RecordTypesOverlap(candidate.record_type, other.record_type)) continue;
    // A publication whose node cannot be read or is gone from its network
    // publishes nothing, so it blocks nothing.
    auto node = nodes_->GetTx(c, &tx, other.node_id);
    if (!node || !node->active) continue;
    // Names are worked out afresh because automatic ones are not stored: a custom
    // "nas.example.com" clashes with an automatic publication of a device called "NAS". One that
    // yields no name cannot be in the way.
    auto other_name = RecordName(other, dnps::BuilderNode(node->id, node->hostname), zone);
    if (!other_name || !text::EqualFold(*other_name, name)) continue;
    // For host name "nas" the message suggests "nas-2", a single label that prepare would
    // complete; without a host name it suggests "node-2".
    const std::string example = hostname.empty() ? std::string("node") : hostname;
    return errs::Fail(apperror::Newf(apperror::kConflict,
                                     "主机记录 {} 已被另一台设备占用，请点击右侧设置自定义记录前缀（例如 {}-2）",
                                     name, example));
  }
  return {};
}

// Adds the managed state to a publication. A failed read of that state fails the whole view.
errs::Result<View> Manager::view(const ctx::Context& c, const NodePublication& p) const {
  auto state = publications_->ManagedState(c, p.id);
  if (!state) return errs::Fail(state.error());
  // A retired publication is shown as not enabled even if its stored flag is still true.
  const bool retired = dnps::Retired(p);
  View v{
      .id = p.id,
      .node_id = p.node_id,
      .zone_id = p.zone_id,
      .mode = p.mode,
      .record_name = p.record_name,
      .record_type = p.record_type,
      .ttl = p.ttl,
      .enabled = p.enabled && !retired,
      .managed = state->managed,
      .safe_delete = state->safe_delete,
      .created_at = p.created_at,
      .updated_at = p.updated_at,
  };
  if (retired) v.retired_at = *p.retired_at;
  // The state uses a zero time for "not set", which becomes an absent field here. The deletion
  // time exists only for a stale publication and a positive grace period: stale at 10:00 with a
  // grace of two hours gives 12:00.
  if (state->stale_at != timeutil::Time{}) {
    v.stale_at = state->stale_at;
    if (grace_ > timeutil::Duration::zero()) v.delete_eligible_at = state->stale_at + grace_;
  }
  if (state->pending_delete_at != timeutil::Time{}) v.pending_delete_at = state->pending_delete_at;
  return v;
}

errs::Result<View> Manager::Create(const ctx::Context& c, const CreateInput& input) const {
  auto id = newID();
  if (!id) return errs::Fail(errs::Wrap(id.error(), "create node publication ID"));
  // Read once so that created_at and updated_at are identical on a new publication.
  const timeutil::Time now = currentTime();
  NodePublication p{
      .id = *id,
      .node_id = input.node_id,
      .zone_id = input.zone_id,
      .mode = input.mode,
      .record_name = input.record_name,
      .record_type = input.record_type,
      .ttl = input.ttl,
      .enabled = input.enabled,
      .retired_at = std::nullopt,
      .created_at = now,
      .updated_at = now,
  };
  // Filled inside the transaction with the normalised form, so the returned view shows what was
  // written and not the raw input.
  NodePublication stored;
  auto st = publications_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto prepared = prepare(c, tx, p);
    if (!prepared) return errs::Fail(prepared.error());
    stored = std::move(*prepared);
    return publications_->CreateTx(c, &tx, stored);
  });
  if (!st) return errs::Fail(st.error());
  // The publication is stored: its view is read whether or not the caller
  // is still there.
  auto [after, done] = ctx::Detached(c);
  return view(after, stored);
}

errs::Result<View> Manager::Get(const ctx::Context& c, std::string_view id) const {
  auto p = publications_->Get(c, text::TrimSpace(id));
  if (!p) return errs::Fail(p.error());
  return view(c, *p);
}

// Reads the managed state once per publication; the first failure ends the call without a partial
// list.
errs::Result<std::vector<View>> Manager::List(const ctx::Context& c) const {
  auto publications = publications_->List(c);
  if (!publications) return errs::Fail(publications.error());
  std::vector<View> views;
  views.reserve(publications->size());
  for (const NodePublication& p : *publications) {
    auto v = view(c, p);
    if (!v) return errs::Fail(v.error());
    views.push_back(std::move(*v));
  }
  return views;
}

errs::Result<View> Manager::Update(const ctx::Context& c, std::string_view id, const UpdateInput& input) const {
  if (input.Empty()) {
    return errs::Fail(apperror::New(apperror::kValidation, "node publication update must include at least one field"));
  }
  // The present fields go on top of the publication as it is stored when
  // the change is written, checked and written in one transaction: a
  // change of other fields that landed meanwhile stays.
  NodePublication written;
  auto st = publications_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto stored = publications_->GetTx(c, &tx, text::TrimSpace(id));
    if (!stored) return errs::Fail(stored.error());
    if (dnps::Retired(*stored)) {
      return errs::Fail(apperror::New(apperror::kConflict, "cannot update a retired node publication"));
    }
    // Fields that are absent keep their stored value, which the combined result is then checked
    // with. Setting only the mode to "automatic" on a custom publication fails, since its old
    // record name is still there; the same update has to send an empty record name.
    NodePublication p = std::move(*stored);
    if (input.mode) p.mode = *input.mode;
    if (input.record_name) p.record_name = *input.record_name;
    if (input.record_type) p.record_type = *input.record_type;
    if (input.ttl) p.ttl = *input.ttl;
    if (input.enabled) p.enabled = *input.enabled;
    p.updated_at = currentTime();
    auto prepared = prepare(c, tx, p);
    if (!prepared) return errs::Fail(prepared.error());
    written = std::move(*prepared);
    return publications_->UpdateTx(c, &tx, written);
  });
  if (!st) return errs::Fail(st.error());
  auto [after, done] = ctx::Detached(c);
  return view(after, written);
}

errs::Status Manager::Delete(const ctx::Context& c, std::string_view id) const {
  // The read comes first so that its error ends the call before any deletion, and the deletion
  // uses the ID as stored.
  auto stored = publications_->Get(c, text::TrimSpace(id));
  if (!stored) return errs::Fail(stored.error());
  return publications_->Delete(c, stored->id);
}

errs::Result<dnsrecord::Contributions> Manager::BuildDesiredRecords(const ctx::Context& c) const {
  auto dns_nodes = nodes_->ListForDNS(c);
  if (!dns_nodes) return errs::Fail(dns_nodes.error());
  // Inactive nodes are withheld from Build, which would otherwise fail the whole run over a
  // malformed one.
  std::vector<Node> active_nodes;
  std::unordered_map<std::string, bool> active;
  active.reserve(dns_nodes->size());
  for (const repository::DNSNode& n : *dns_nodes) {
    active[n.id] = n.active;
    if (n.active) active_nodes.push_back(Node{n.id, n.hostname, n.ipv4, n.ipv6});
  }

  auto publications = publications_->List(c);
  if (!publications) return errs::Fail(publications.error());
  std::vector<NodePublication> kept;
  kept.reserve(publications->size());
  for (NodePublication& p : *publications) {
    auto it = active.find(p.node_id);
    // An unknown node and an inactive one are treated alike. Retired publications are dropped here
    // too, before Build validates its input, so an invalid one cannot stop the others.
    if (it == active.end() || !it->second || dnps::Retired(p)) continue;
    kept.push_back(std::move(p));
  }

  auto zones = zones_->List(c);
  if (!zones) return errs::Fail(zones.error());
  return Build(active_nodes, kept, *zones);
}

errs::Status Manager::Retire(const ctx::Context& c, std::string_view id) const {
  return publications_->Retire(c, id);
}

// Brings a retired or disabled publication back into use, provided its name is still free.
errs::Result<View> Manager::Restore(const ctx::Context& c, std::string_view id) const {
  const std::string trimmed(text::TrimSpace(id));
  auto st = publications_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto stored = publications_->GetTx(c, &tx, trimmed);
    if (!stored) return errs::Fail(stored.error());
    // Restoring must leave something that publishes, so "disabled" turns into "automatic"; other
    // modes are kept.
    const Mode mode = stored->mode == kModeDisabled ? Mode(kModeAutomatic) : stored->mode;
    const timeutil::Time now = currentTime();

    // A trial copy in the state the publication would have afterwards. It has to be enabled, or
    // prepare would return before looking for collisions. Only the verdict counts; the writes
    // below start from the stored publication.
    NodePublication candidate = *stored;
    candidate.mode = mode;
    candidate.enabled = true;
    candidate.retired_at = std::nullopt;
    candidate.updated_at = now;
    if (auto prepared = prepare(c, tx, candidate); !prepared) return errs::Fail(prepared.error());

    // Tested before the enabled flag, because a retired publication may still be stored as enabled
    // and would then pass for one that needs no change.
    if (dnps::Retired(*stored)) return publications_->RestoreTx(c, &tx, stored->id, mode);
    // Already live: success without a write, so updated_at stays as it was.
    if (stored->enabled && stored->mode != kModeDisabled) return {};
    NodePublication revived = *stored;
    revived.mode = mode;
    revived.enabled = true;
    revived.updated_at = now;
    return publications_->UpdateTx(c, &tx, revived);
  });
  if (!st) return errs::Fail(st.error());
  auto [after, done] = ctx::Detached(c);
  // Read again from the store, since the transaction may have gone through RestoreTx, which hands
  // no updated publication back here.
  return Get(after, trimmed);
}

}  // namespace nodepublication::service
