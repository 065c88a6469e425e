/*
 * Works out the DNS records devices should have from three lists: nodes, zones and the
 * publications that tie them together. Build first checks and indexes all its input, where one
 * broken entry fails the whole call; it then walks the publications, where a switched-off entry or
 * a reference that matches nothing just yields no records. Normalize has to run before Validate,
 * whose checks compare exact spellings and trim nothing. RecordName settles the name by mode, and
 * ValidateForZone keeps custom names under the zone's record base.
 */
#include "internal/nodepublication/nodepublication.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "internal/dnsname/dnsname.h"
#include "internal/text/text.h"

namespace nodepublication {
namespace detail_nodepublication {

// The prefix is passed as an argument, not as the format string, so braces in it would be printed
// as they are. The message reads like: validate DNS zone, the quoted ID, a colon, then the cause.
errs::Error Wrapf(const errs::Error& cause, std::string_view format_prefix, std::string_view id) {
  return errs::WrapWithMessage(
      cause, fmt::format("{} {}: {}", format_prefix, text::Quote(id), cause.Message()));
}

// Checks and indexes the devices by trimmed ID, with IPv4-mapped addresses
// in the IPv4 field unmapped.
errs::Result<std::unordered_map<std::string, Node>> IndexNodes(const std::vector<Node>& nodes) {
  std::unordered_map<std::string, Node> index;
  index.reserve(nodes.size());
  for (const Node& in : nodes) {
    Node node = in;
    node.id = std::string(text::TrimSpace(in.id));
    if (node.id.empty()) return errs::Fail(errs::New("inventory node ID is required"));
    // Tested on the trimmed ID, so "n1" and " n1 " count as duplicates.
    if (index.contains(node.id)) {
      return errs::Fail(errs::Newf("duplicate inventory node ID {}", text::Quote(node.id)));
    }
    if (node.ipv4 && node.ipv4->Is4In6()) node.ipv4 = node.ipv4->Unmap();
    if (node.ipv4 && !node.ipv4->Is4()) {
      return errs::Fail(
          errs::Newf("inventory node {} has an invalid IPv4 address", text::Quote(node.id)));
    }
    // Only the IPv4 field is unmapped above; a mapped address in this field is an error, as is one
    // that is set but invalid.
    if (node.ipv6 && (!node.ipv6->Is6() || node.ipv6->Is4In6())) {
      return errs::Fail(
          errs::Newf("inventory node {} has an invalid IPv6 address", text::Quote(node.id)));
    }
    // The key is a copy of its own, so it does not depend on the node being moved from in the same
    // call.
    std::string key = node.id;
    index.emplace(std::move(key), std::move(node));
  }
  return index;
}

// Normalises, checks and indexes the zones by ID; every zone must be sound,
// used or not.
errs::Result<std::unordered_map<std::string, dnszone::Zone>> IndexZones(
    const std::vector<dnszone::Zone>& zones) {
  std::unordered_map<std::string, dnszone::Zone> index;
  index.reserve(zones.size());
  for (const dnszone::Zone& in : zones) {
    auto zone = dnszone::Normalize(in);
    // There is no normalised zone to name yet, so the message uses the ID as given; later messages
    // use the normalised one.
    if (!zone) return errs::Fail(Wrapf(zone.error(), "normalize DNS zone", in.id));
    if (auto st = dnszone::Validate(*zone); !st) {
      return errs::Fail(Wrapf(st.error(), "validate DNS zone", zone->id));
    }
    if (index.contains(zone->id)) {
      return errs::Fail(errs::Newf("duplicate DNS zone ID {}", text::Quote(zone->id)));
    }
    std::string key = zone->id;
    index.emplace(std::move(key), std::move(*zone));
  }
  return index;
}

// Normalises and checks every publication, keeping the input order.
errs::Result<std::vector<NodePublication>> NormalizePublications(
    const std::vector<NodePublication>& publications) {
  std::vector<NodePublication> out;
  out.reserve(publications.size());
  std::unordered_set<std::string> seen;
  seen.reserve(publications.size());
  for (const NodePublication& in : publications) {
    auto pub = Normalize(in);
    if (!pub) return errs::Fail(Wrapf(pub.error(), "normalize node publication", in.id));
    if (auto st = Validate(*pub); !st) {
      return errs::Fail(Wrapf(st.error(), "validate node publication", pub->id));
    }
    // The set takes its own copy of the ID, which must happen before the publication is moved into
    // out.
    if (!seen.insert(pub->id).second) {
      return errs::Fail(errs::Newf("duplicate node publication ID {}", text::Quote(pub->id)));
    }
    out.push_back(std::move(*pub));
  }
  return out;
}

}  // namespace detail_nodepublication

// Fails only when a record name is present and cannot be normalised. An unknown mode or record
// type passes through for Validate to refuse, and the IDs keep their case.
errs::Result<NodePublication> Normalize(const NodePublication& publication) {
  NodePublication out = publication;
  out.id = std::string(text::TrimSpace(publication.id));
  out.node_id = std::string(text::TrimSpace(publication.node_id));
  out.zone_id = std::string(text::TrimSpace(publication.zone_id));
  out.record_name = std::string(text::TrimSpace(publication.record_name));
  out.mode = text::ToLower(text::TrimSpace(publication.mode));

  std::string_view type = text::TrimSpace(publication.record_type);
  std::string lowered = text::ToLower(type);
  // A missing type means A, so input that leaves it out still gets a definite type.
  if (lowered.empty() || lowered == "a") {
    out.record_type = std::string(dnsrecord::kRecordTypeA);
  } else if (lowered == "aaaa") {
    out.record_type = std::string(dnsrecord::kRecordTypeAAAA);
  } else if (lowered == kRecordTypeAuto) {
    out.record_type = std::string(kRecordTypeAuto);
  } else {
    out.record_type = text::AsciiToUpper(type);
  }

  // An empty name is left alone, since whether one is needed depends on the mode, which Validate
  // checks.
  if (!out.record_name.empty()) {
    auto name = dnsname::NormalizeFQDN(out.record_name);
    if (!name) return errs::Fail(name.error());
    out.record_name = std::move(*name);
  }
  return out;
}

// The mode decides what the record name may be: custom has it checked even when empty, disabled
// accepts none but checks one that is kept, and automatic must have none because the name is built
// from the host name.
errs::Status Validate(const NodePublication& publication) {
  if (publication.id.empty() || publication.node_id.empty() || publication.zone_id.empty()) {
    return errs::Fail(errs::New("node publication ID, node ID, and zone ID are required"));
  }
  // Zero is allowed and means the zone's default TTL, which Build fills in.
  if (publication.ttl < 0 || publication.ttl > kMaxTTL) {
    return errs::Fail(errs::Newf("node publication TTL must be between 0 and {}", kMaxTTL));
  }
  if (publication.record_type != dnsrecord::kRecordTypeA &&
      publication.record_type != dnsrecord::kRecordTypeAAAA &&
      publication.record_type != kRecordTypeAuto) {
    return errs::Fail(errs::New("unsupported node publication record type"));
  }
  if (publication.mode == kModeCustom) {
    if (auto st = dnsname::ValidateFQDN(publication.record_name); !st) {
      return errs::Fail(errs::Wrap(st.error(), "invalid custom DNS record name"));
    }
    return {};
  }
  if (publication.mode == kModeDisabled) {
    if (publication.record_name.empty()) return {};
    if (auto st = dnsname::ValidateFQDN(publication.record_name); !st) {
      return errs::Fail(errs::Wrap(st.error(), "invalid disabled node publication record name"));
    }
    return {};
  }
  if (publication.mode == kModeAutomatic) {
    if (!publication.record_name.empty()) {
      return errs::Fail(errs::New("automatic node publication must not specify a record name"));
    }
    return {};
  }
  return errs::Fail(errs::New("unsupported node publication mode"));
}

errs::Status ValidateForZone(const NodePublication& publication, const dnszone::Zone& zone) {
  // Other modes pass without a look at the name, so success says nothing about a name kept on a
  // disabled publication.
  if (publication.mode != kModeCustom) return {};
  const std::string base = dnszone::RecordBase(zone);
  const std::string& name = publication.record_name;
  if (name == base) return {};
  // The dot makes the match end at a label boundary. With base "lab.example.com" (15 bytes),
  // "web.lab.example.com" (19) has a dot at index 3 and passes, while "weblab.example.com" (18)
  // has a "b" at index 2 and is refused. The size test comes first, as otherwise the index could
  // wrap below zero.
  if (name.size() > base.size() && text::HasSuffix(name, base) &&
      name[name.size() - base.size() - 1] == '.') {
    return {};
  }
  return errs::Fail(errs::New("custom record name is outside its DNS zone record prefix"));
}

// For a disabled publication this returns the stored name, which may be empty; Build skips those
// before calling.
errs::Result<std::string> RecordName(const NodePublication& publication, const Node& node,
                                     const dnszone::Zone& zone) {
  if (publication.mode == kModeAutomatic) {
    return dnsname::AutomaticRecordName(node.hostname, zone.name, zone.record_prefix);
  }
  if (publication.mode == kModeCustom) {
    if (auto st = ValidateForZone(publication, zone); !st) return errs::Fail(st.error());
  }
  return publication.record_name;
}

errs::Result<dnsrecord::Contributions> Build(const std::vector<Node>& nodes,
                                             const std::vector<NodePublication>& publications,
                                             const std::vector<dnszone::Zone>& zones) {
  auto node_index = detail_nodepublication::IndexNodes(nodes);
  if (!node_index) return errs::Fail(node_index.error());
  auto zone_index = detail_nodepublication::IndexZones(zones);
  if (!zone_index) return errs::Fail(zone_index.error());
  auto pubs = detail_nodepublication::NormalizePublications(publications);
  if (!pubs) return errs::Fail(pubs.error());

  // IDs are unique by now, so sorting by ID fixes the order of the records whatever order the
  // publications came in.
  std::stable_sort(pubs->begin(), pubs->end(),
                   [](const NodePublication& a, const NodePublication& b) { return a.id < b.id; });

  dnsrecord::Contributions out;
  for (const NodePublication& pub : *pubs) {
    // These entries were still normalised and validated above, so a broken one fails the call even
    // when it is switched off.
    if (!pub.enabled || pub.mode == kModeDisabled || pub.retired_at.has_value()) continue;
    auto node_it = node_index->find(pub.node_id);
    if (node_it == node_index->end()) continue;
    auto zone_it = zone_index->find(pub.zone_id);
    if (zone_it == zone_index->end()) continue;
    const Node& node = node_it->second;
    const dnszone::Zone& zone = zone_it->second;
    if (!zone.enabled) continue;
    auto name = RecordName(pub, node, zone);
    // A name that cannot be built, or a custom one outside the zone, drops this publication alone
    // and the others go on.
    if (!name) continue;

    const int64_t ttl = pub.ttl != 0 ? pub.ttl : zone.default_ttl;
    // Captures by reference, which works because it is called only within this pass of the loop,
    // while name, zone and pub are still alive.
    auto add = [&](std::string_view type, const netip::Addr& addr) {
      dnsrecord::DesiredRecord record;
      record.owner = {std::string(dnsrecord::kOwnerKindNodePublication), pub.id};
      record.provider_id = zone.provider_id;
      record.zone_id = zone.id;
      record.name = *name;
      record.type = std::string(type);
      // A zone suffix is no part of a record's address.
      record.value = addr.WithoutZone().String();
      record.ttl = ttl;
      out.records.push_back(std::move(record));
    };
    const bool want_a = pub.record_type == dnsrecord::kRecordTypeA ||
                        pub.record_type == kRecordTypeAuto;
    const bool want_aaaa = pub.record_type == dnsrecord::kRecordTypeAAAA ||
                           pub.record_type == kRecordTypeAuto;
    // An auto publication gives up to two records with the same name, A before AAAA. A wanted
    // family without an address on the node gives none, so one publication may yield nothing at
    // all.
    if (want_a && node.ipv4) add(dnsrecord::kRecordTypeA, *node.ipv4);
    if (want_aaaa && node.ipv6) add(dnsrecord::kRecordTypeAAAA, *node.ipv6);
  }
  return out;
}

}  // namespace nodepublication
