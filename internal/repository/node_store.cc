#include "internal/repository/node_store.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/repository/repository.h"
#include "internal/text/text.h"

namespace repository {

namespace detail_repository_node {

constexpr std::string_view kNilTx = "node transaction must not be nil";
constexpr std::string_view kColumns =
    "SELECT id, source_id, external_id, hostname, display_name,\n"
    "ipv4, ipv6, online, active, tags_json, last_seen, missing_since FROM nodes";

constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes (id, source_id, external_id, hostname, display_name, ipv4, ipv6, online, tags_json, "
    "last_seen, first_seen_at, updated_at, active, missing_since)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, NULL)\n"
    "ON CONFLICT(source_id, external_id) DO UPDATE SET hostname = excluded.hostname, "
    "display_name = excluded.display_name, ipv4 = excluded.ipv4, ipv6 = excluded.ipv6, online = excluded.online, "
    "tags_json = excluded.tags_json, last_seen = excluded.last_seen, updated_at = excluded.updated_at, "
    "active = 1, missing_since = NULL\n"
    "WHERE nodes.hostname IS NOT excluded.hostname OR nodes.display_name IS NOT excluded.display_name "
    "OR nodes.ipv4 IS NOT excluded.ipv4 OR nodes.ipv6 IS NOT excluded.ipv6 OR nodes.online IS NOT excluded.online "
    "OR nodes.tags_json IS NOT excluded.tags_json OR nodes.last_seen IS NOT excluded.last_seen "
    "OR nodes.active IS NOT 1 OR nodes.missing_since IS NOT NULL";

constexpr std::string_view kZeroTimeJSON = "0001-01-01T00:00:00Z";

database::Arg AddressArg(const std::optional<netip::Addr>& addr) {
  if (!addr) return database::Null{};
  return addr->String();
}

std::string TimeJSON(timeutil::Time t) { return IsZeroTime(t) ? std::string(kZeroTimeJSON) : FormatTime(t); }

// Tags as stored: a JSON array of strings. Text that is no such array
// (including null) reads as no tags.
std::vector<std::string> DecodeTags(std::string_view text) {
  auto j = jsonx::Parse(text);
  std::vector<std::string> tags;
  if (!j || !j->is_array()) return tags;
  for (const auto& item : *j) {
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

errs::Result<std::string> EncodeTags(const std::vector<std::string>& tags) {
  try {
    nlohmann::json j = nlohmann::json::array();
    for (const std::string& tag : tags) j.push_back(tag);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

errs::Result<InventoryNode> ScanNode(database::Scanner& row) {
  InventoryNode n;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::string tags_json;
  std::optional<std::string> last_seen;
  std::optional<std::string> missing_since;
  if (auto st = row.Scan(&n.id, &n.source_id, &n.external_id, &n.hostname, &n.display_name, &ipv4, &ipv6,
                         &n.online, &n.active, &tags_json, &last_seen, &missing_since);
      !st) {
    return errs::Fail(st.error());
  }
  n.ipv4 = ipv4.value_or("");
  n.ipv6 = ipv6.value_or("");
  n.tags = DecodeTags(tags_json);
  auto seen = ParseOptionalTime(last_seen);
  if (!seen) return errs::Fail(errs::Wrap(seen.error(), "parse node last seen"));
  n.last_seen = *seen;
  auto missing = ParseOptionalTime(missing_since);
  if (!missing) return errs::Fail(errs::Wrap(missing.error(), "parse node missing since"));
  n.missing_since = *missing;
  return n;
}

errs::Result<InventoryNode> GetNode(const ctx::Context& c, database::Executor& ex, std::string_view id) {
  database::Row row = ex.QueryRow(c, fmt::format("{} WHERE id = ?", kColumns), {id});
  auto n = ScanNode(row);
  if (!n && n.error() == database::ErrNoRows()) return errs::Fail(NotFound("node not found"));
  return n;
}

// Escapes the LIKE wildcards of s with a backslash.
std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// The rows of the source whose devices are absent from the snapshot, by
// IPv4 text, and every external ID the source has: what re-identification
// needs. Rows of present devices are never taken over, and only a
// take-over changes such a row during the snapshot, so one read up front
// answers every device's lookup.
struct ReidentificationIndex {
  std::unordered_set<std::string> external_ids;
  std::unordered_map<std::string, std::vector<std::string>> absent_by_ipv4;  // IDs, smallest last
};

errs::Result<ReidentificationIndex> LoadReidentificationIndex(const ctx::Context& c, database::Tx& tx,
                                                              std::string_view source_id,
                                                              const std::unordered_set<std::string>& snapshot_ids) {
  auto rows = tx.Query(c, "SELECT id, external_id, ipv4 FROM nodes WHERE source_id = ? ORDER BY id DESC",
                       {source_id});
  if (!rows) return errs::Fail(rows.error());
  ReidentificationIndex index;
  while (rows->Next()) {
    std::string id;
    std::string external_id;
    std::optional<std::string> ipv4;
    if (auto st = rows->Scan(&id, &external_id, &ipv4); !st) return errs::Fail(st.error());
    if (ipv4 && !ipv4->empty() && !snapshot_ids.contains(external_id)) {
      index.absent_by_ipv4[*ipv4].push_back(id);
    }
    index.external_ids.insert(std::move(external_id));
  }
  if (errs::Error err = rows->Err()) return errs::Fail(err);
  return index;
}

}  // namespace detail_repository_node

namespace drn = detail_repository_node;

void to_json(nlohmann::ordered_json& j, const InventoryNode& node) {
  j = nlohmann::ordered_json::object();
  j["id"] = node.id;
  j["source_id"] = node.source_id;
  j["external_id"] = node.external_id;
  j["hostname"] = node.hostname;
  j["display_name"] = node.display_name;
  if (!node.ipv4.empty()) j["ipv4"] = node.ipv4;
  if (!node.ipv6.empty()) j["ipv6"] = node.ipv6;
  j["online"] = node.online;
  j["active"] = node.active;
  if (!node.tags.empty()) j["tags"] = node.tags;
  j["last_seen"] = drn::TimeJSON(node.last_seen);
  j["missing_since"] = drn::TimeJSON(node.missing_since);
}

errs::Result<std::optional<netip::Addr>> ParseInventoryAddress(const std::optional<std::string>& text,
                                                               AddressFamily family) {
  if (!text || text->empty()) return std::optional<netip::Addr>();
  auto addr = netip::ParseAddr(*text);
  if (!addr) return errs::Fail(addr.error());
  if (family == AddressFamily::kIPv4) {
    if (addr->Is4()) return std::optional<netip::Addr>(*addr);
    if (addr->Is4In6()) return std::optional<netip::Addr>(addr->Unmap());
    return errs::Fail(errs::New("address is not IPv4"));
  }
  if (addr->Is4() || addr->Is4In6()) return errs::Fail(errs::New("address is not IPv6"));
  return std::optional<netip::Addr>(*addr);
}

errs::Result<NodeStore> NewNodeStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("node store database must not be nil"));
  return NodeStore(std::move(db));
}

NodeStore::NodeStore(std::shared_ptr<database::DB> db)
    : db_(std::move(db)),
      clock_(std::make_shared<timeutil::SystemClock>()),
      random_(std::make_shared<ident::SecureRandom>()) {}

errs::Status NodeStore::UpsertSnapshot(const ctx::Context& c, std::string_view source_id,
                                       const std::vector<node::Node>& nodes) const {
  if (source_id.empty()) return std::unexpected(errs::New("source ID must not be empty"));
  std::unordered_set<std::string> seen;
  seen.reserve(nodes.size());
  for (const node::Node& n : nodes) {
    if (auto st = node::Validate(n); !st) return std::unexpected(errs::Wrap(st.error(), "validate node snapshot"));
    if (!seen.insert(n.external_id).second) {
      return std::unexpected(
          errs::Newf("duplicate node external ID {} in source snapshot", text::Quote(n.external_id)));
    }
  }
  return RunInTransaction(c, *db_, TxTexts{"begin node snapshot", "commit node snapshot", "rollback node snapshot"},
                          [&](database::Tx& tx) { return ApplySnapshot(c, tx, source_id, nodes); });
}

errs::Status NodeStore::ApplySnapshot(const ctx::Context& c, database::Tx& tx, std::string_view source_id,
                                      const std::vector<node::Node>& nodes) const {
  timeutil::Time now = clock_ ? clock_->Now() : timeutil::SystemClock().Now();
  const std::string stamp = FormatTime(now);
  if (auto marked = tx.Exec(c,
                            "UPDATE nodes SET active = 0, missing_since = COALESCE(missing_since, ?) "
                            "WHERE source_id = ? AND active = 1",
                            {stamp, source_id});
      !marked) {
    return std::unexpected(errs::Wrap(marked.error(), "mark missing source nodes"));
  }

  std::unordered_set<std::string> snapshot_ids;
  snapshot_ids.reserve(nodes.size());
  for (const node::Node& n : nodes) snapshot_ids.insert(n.external_id);
  // A failed read only means that no device takes over an old row.
  auto index = drn::LoadReidentificationIndex(c, tx, source_id, snapshot_ids);

  ident::SecureRandom secure;
  ident::Random& random = random_ ? *random_ : secure;
  for (const node::Node& n : nodes) {
    if (n.ipv4 && index && !index->external_ids.contains(n.external_id)) {
      auto candidates = index->absent_by_ipv4.find(n.ipv4->String());
      if (candidates != index->absent_by_ipv4.end() && !candidates->second.empty()) {
        std::string row_id = std::move(candidates->second.back());
        candidates->second.pop_back();
        // On failure the device simply gets a row of its own.
        (void)tx.Exec(c, "UPDATE nodes SET external_id = ? WHERE id = ?", {n.external_id, row_id});
      }
    }
    auto id = ident::NewID(random);
    if (!id) return std::unexpected(errs::Wrap(id.error(), "create node ID"));
    auto tags = drn::EncodeTags(n.tags);
    if (!tags) return std::unexpected(errs::Wrap(tags.error(), "encode node tags"));
    auto upserted = tx.Exec(c, drn::kUpsertNode,
                            {*id, source_id, n.external_id, n.hostname, n.display_name, drn::AddressArg(n.ipv4),
                             drn::AddressArg(n.ipv6), BoolArg(n.online), *tags, OptionalTime(n.last_seen), stamp,
                             stamp});
    if (!upserted) {
      return std::unexpected(errs::Wrap(upserted.error(), fmt::format("upsert node {}", text::Quote(n.external_id))));
    }
  }
  return {};
}

errs::Result<int64_t> NodeStore::CountActiveBySource(const ctx::Context& c, std::string_view source_id) const {
  if (text::TrimSpace(source_id).empty()) return errs::Fail(errs::New("source ID must not be empty"));
  int64_t count = 0;
  if (auto st = db_->QueryRow(c, "SELECT COUNT(*) FROM nodes WHERE source_id = ? AND active = 1", {source_id})
                    .Scan(&count);
      !st) {
    return errs::Fail(errs::Wrap(st.error(), "count active source nodes"));
  }
  return count;
}

errs::Result<NodePage> NodeStore::List(const ctx::Context& c, const NodeQuery& query) const {
  if (query.limit < 1 || query.limit > 100 || query.offset < 0) return errs::Fail(errs::New("invalid node page"));
  std::vector<std::string_view> conditions;
  std::vector<database::Arg> args;
  if (!query.source_id.empty()) {
    conditions.push_back("source_id = ?");
    args.emplace_back(query.source_id);
  }
  if (query.online) {
    conditions.push_back("online = ?");
    args.push_back(BoolArg(*query.online));
  }
  if (!query.search.empty()) {
    conditions.push_back(
        "(hostname LIKE ? ESCAPE '\\' OR display_name LIKE ? ESCAPE '\\' OR external_id LIKE ? ESCAPE '\\')");
    std::string pattern = "%" + drn::EscapeLike(query.search) + "%";
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
  }
  std::string where;
  if (!conditions.empty()) {
    where = " WHERE ";
    for (size_t i = 0; i < conditions.size(); ++i) {
      if (i > 0) where += " AND ";
      where += conditions[i];
    }
  }

  NodePage page;
  if (auto st = db_->QueryRow(c, "SELECT COUNT(*) FROM nodes" + where, args).Scan(&page.total); !st) {
    return errs::Fail(errs::Wrap(st.error(), "count nodes"));
  }
  std::vector<database::Arg> page_args = args;
  page_args.emplace_back(query.limit);
  page_args.emplace_back(query.offset);
  auto rows = db_->Query(c, fmt::format("{}{} ORDER BY hostname COLLATE NOCASE, id LIMIT ? OFFSET ?", drn::kColumns, where),
                         page_args);
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list nodes"));
  while (rows->Next()) {
    auto n = drn::ScanNode(*rows);
    if (!n) {
      rows->Close();
      return errs::Fail(n.error());
    }
    page.nodes.push_back(std::move(*n));
  }
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, "iterate nodes"));
  rows->Close();
  return page;
}

errs::Result<std::vector<DNSNode>> NodeStore::ListForDNS(const ctx::Context& c) const {
  auto rows = db_->Query(c, "SELECT id, hostname, ipv4, ipv6, active FROM nodes ORDER BY id");
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list nodes for DNS"));
  std::vector<DNSNode> out;
  while (rows->Next()) {
    DNSNode n;
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    if (auto st = rows->Scan(&n.id, &n.hostname, &ipv4, &ipv6, &n.active); !st) {
      rows->Close();
      return errs::Fail(errs::Wrap(st.error(), "scan node for DNS"));
    }
    auto v4 = ParseInventoryAddress(ipv4, AddressFamily::kIPv4);
    if (!v4) {
      rows->Close();
      return errs::Fail(errs::Wrap(v4.error(), fmt::format("parse node {} IPv4", text::Quote(n.id))));
    }
    auto v6 = ParseInventoryAddress(ipv6, AddressFamily::kIPv6);
    if (!v6) {
      rows->Close();
      return errs::Fail(errs::Wrap(v6.error(), fmt::format("parse node {} IPv6", text::Quote(n.id))));
    }
    n.ipv4 = *v4;
    n.ipv6 = *v6;
    out.push_back(std::move(n));
  }
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, "iterate nodes for DNS"));
  rows->Close();
  return out;
}

errs::Result<InventoryNode> NodeStore::Get(const ctx::Context& c, std::string_view id) const {
  return drn::GetNode(c, *db_, id);
}

errs::Result<InventoryNode> NodeStore::GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drn::kNilTx)));
  return drn::GetNode(c, *tx, id);
}

}  // namespace repository
