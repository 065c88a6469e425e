// The node inventory: one row of nodes per device seen in a source's
// network. UpsertSnapshot merges one synchronisation's device list into the
// source's rows in one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/ident/ident.h"
#include "internal/netip/netip.h"
#include "internal/node/node.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

// A stored node as listed and read.
struct InventoryNode {
  std::string id;            // "id": made by the store when the row is inserted
  std::string source_id;     // "source_id"
  std::string external_id;   // "external_id": unique within the source
  std::string hostname;      // "hostname"
  std::string display_name;  // "display_name"
  std::string ipv4;          // "ipv4", left out when empty: canonical text
  std::string ipv6;          // "ipv6", left out when empty
  bool online = false;       // "online"
  bool active = false;       // "active": present in the source's latest snapshot
  std::vector<std::string> tags;  // "tags", left out when empty
  timeutil::Time last_seen{};      // "last_seen"
  timeutil::Time missing_since{};  // "missing_since": unset while active

  friend bool operator==(const InventoryNode&, const InventoryNode&) = default;
};
// The times are written with nanoseconds; an unset time as
// "0001-01-01T00:00:00Z".
void to_json(nlohmann::ordered_json& j, const InventoryNode& node);

// A node for building DNS records.
struct DNSNode {
  std::string id;
  std::string hostname;
  std::optional<netip::Addr> ipv4;
  std::optional<netip::Addr> ipv6;
  bool active = false;

  friend bool operator==(const DNSNode&, const DNSNode&) = default;
};

// A filter and a page of the inventory.
struct NodeQuery {
  std::string source_id;       // empty: every source
  std::optional<bool> online;  // absent: both
  std::string search;          // matched inside host name, display name and external ID
  int64_t limit = 0;           // 1 to 100
  int64_t offset = 0;          // not negative
};

struct NodePage {
  std::vector<InventoryNode> nodes;
  int64_t total = 0;  // rows matching the filter, regardless of the page
};

// The address family an inventory column must hold.
enum class AddressFamily { kIPv4, kIPv6 };

// Reads a stored address: NULL or empty text is no address; an IPv4-mapped
// IPv6 text counts as IPv4; the other family is refused ("address is not
// IPv4", "address is not IPv6").
errs::Result<std::optional<netip::Addr>> ParseInventoryAddress(const std::optional<std::string>& text,
                                                               AddressFamily family);

class NodeStore;
// Refuses a missing handle with "node store database must not be nil". The
// clock is the system clock, node IDs come from the secure random source.
errs::Result<NodeStore> NewNodeStore(std::shared_ptr<database::DB> db);

class NodeStore {
 public:
  // Replaces the source's inventory with the snapshot in one transaction:
  // rows of absent devices turn inactive with the time they went missing,
  // present devices are inserted or refreshed and active. A device with a
  // new external ID and the IPv4 address of a row whose device is absent
  // takes that row over, so publications of the row survive. The nodes are
  // validated, not normalised; a refused snapshot changes nothing.
  errs::Status UpsertSnapshot(const ctx::Context& c, std::string_view source_id,
                              const std::vector<node::Node>& nodes) const;
  errs::Result<int64_t> CountActiveBySource(const ctx::Context& c, std::string_view source_id) const;
  // One page ordered by host name (ASCII case ignored), then ID.
  errs::Result<NodePage> List(const ctx::Context& c, const NodeQuery& query) const;
  // Every node of every source, active or not, ordered by ID.
  errs::Result<std::vector<DNSNode>> ListForDNS(const ctx::Context& c) const;
  errs::Result<InventoryNode> Get(const ctx::Context& c, std::string_view id) const;
  errs::Result<InventoryNode> GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;

  // Fixes the snapshot time to another clock; null restores the system clock.
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }
  // Takes node IDs from another random source; null restores the secure one.
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }

 private:
  friend errs::Result<NodeStore> NewNodeStore(std::shared_ptr<database::DB> db);
  explicit NodeStore(std::shared_ptr<database::DB> db);

  errs::Status ApplySnapshot(const ctx::Context& c, database::Tx& tx, std::string_view source_id,
                             const std::vector<node::Node>& nodes) const;

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<ident::Random> random_;
};

}  // namespace repository
