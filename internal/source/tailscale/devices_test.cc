#include "internal/source/tailscale/devices.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/timeutil/timeutil.h"

namespace source::tailscale {
namespace {

using ::testing::ElementsAre;

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

RemoteDevice RemoteDeviceOf(std::string id, std::string name, std::string last_seen = "") {
  RemoteDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.last_seen = std::move(last_seen);
  return d;
}

TEST(MagicDNSLabelTest, Cases) {
  struct Case {
    std::string name;
    std::string label;  // empty: failure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"laptop.tail1234.ts.net.", "laptop", ""},
      {"  Office-PC.tail1234.ts.net  ", "Office-PC", ""},
      {"plainhost", "plainhost", ""},
      {"plainhost.", "plainhost", ""},
      {"", "", "tailscale device has no valid name"},
      {"  .  ", "", "tailscale device has no valid name"},
      {".", "", "tailscale device has no valid name"},
      {".tail1234.ts.net", "", "tailscale device has no valid MagicDNS name"},
      {"..", "", "tailscale device has no valid MagicDNS name"},
  };
  for (const Case& c : cases) {
    auto label = MagicDNSLabel(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(label) << c.name;
      EXPECT_EQ(*label, c.label);
    } else {
      ASSERT_FALSE(label) << c.name;
      EXPECT_EQ(label.error().Message(), c.error);
    }
  }
}

TEST(SanitizeDNSLabelTest, Cases) {
  const std::string seventy(70, 'a');
  const std::string hyphen_at_63 = std::string(62, 'b') + "_c" + std::string(10, 'd');
  struct Case {
    std::string in;
    std::string out;  // empty: failure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"My_Laptop (2)", "my-laptop-2", ""},
      {"  --Web--Server--  ", "web-server", ""},
      {"ÄBC", "bc", ""},
      {"\u212Aelvin", "kelvin", ""},
      {seventy, std::string(63, 'a'), ""},
      {hyphen_at_63, std::string(62, 'b'), ""},
      {"a\xff" "b", "a-b", ""},
      {"", "", "empty hostname"},
      {"   ", "", "empty hostname"},
      {"我的电脑", "", "hostname contains no valid DNS characters"},
      {"---", "", "hostname contains no valid DNS characters"},
  };
  for (const Case& c : cases) {
    auto label = SanitizeDNSLabel(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(label) << c.in << ": " << label.error().Message();
      EXPECT_EQ(*label, c.out) << c.in;
    } else {
      ASSERT_FALSE(label) << c.in;
      EXPECT_EQ(label.error().Message(), c.error);
    }
  }
}

TEST(PickAddressesTest, FirstOfEachFamilySkippingMappedAndJunk) {
  AddressPair pair = PickAddresses(
      {"::ffff:100.64.0.9", "not-an-ip", " fd7a:115c:a1e0::1 ", "100.64.0.1", "100.64.0.2",
       "fd7a:115c:a1e0::2", "fe80::1%eth0"});
  ASSERT_TRUE(pair.ipv4);
  EXPECT_EQ(pair.ipv4->String(), "100.64.0.1");
  ASSERT_TRUE(pair.ipv6);
  EXPECT_EQ(pair.ipv6->String(), "fd7a:115c:a1e0::1");

  AddressPair zoned = PickAddresses({"fe80::1%eth0"});
  ASSERT_TRUE(zoned.ipv6);
  EXPECT_EQ(zoned.ipv6->String(), "fe80::1%eth0");
  EXPECT_FALSE(zoned.ipv4);
  EXPECT_FALSE(PickAddresses({}).ipv4);
}

TEST(DecodeDeviceListTest, Shapes) {
  struct Case {
    std::string body;
    bool ok;
    size_t count;
  };
  const std::vector<Case> cases = {
      {R"({"devices":[]})", true, 0},
      {R"({"Devices":[{"ID":"1","NAME":"a"}], "other": 5})", true, 1},
      {R"({"devices":[null, {"id":"2"}]})", true, 2},
      {R"({})", false, 0},
      {R"({"devices":null})", false, 0},
      {R"({"devices":{}})", false, 0},
      {R"({"devices":"x"})", false, 0},
      {R"({"devices":[{"id":7}]})", false, 0},
      {R"({"devices":[{"addresses":"1.2.3.4"}]})", false, 0},
      {R"({"devices":[{"connectedToControl":"yes"}]})", false, 0},
      {R"({"devices":[5]})", false, 0},
      {R"([])", false, 0},
      {R"(null)", false, 0},
      {R"({"devices":[] )", false, 0},
  };
  for (const Case& c : cases) {
    auto devices = DecodeDeviceList(c.body);
    EXPECT_EQ(static_cast<bool>(devices), c.ok) << c.body;
    if (devices) {
      EXPECT_EQ(devices->size(), c.count) << c.body;
    }
  }
  auto decoded = DecodeDeviceList(
      R"({"devices":[{"id":"n1","name":"a.b.ts.net.","addresses":["100.64.0.1"],)"
      R"("connectedToControl":true,"lastSeen":"2026-01-02T03:04:05Z","tags":["tag:x"],)"
      R"("online":false}]})");
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  const RemoteDevice& d = decoded->front();
  EXPECT_EQ(d.id, "n1");
  EXPECT_EQ(d.name, "a.b.ts.net.");
  EXPECT_THAT(d.addresses, ElementsAre("100.64.0.1"));
  EXPECT_TRUE(d.connected_to_control);
  EXPECT_EQ(d.last_seen, "2026-01-02T03:04:05Z");
  EXPECT_THAT(d.tags, ElementsAre("tag:x"));
}

TEST(NormalizeDeviceTest, ConvertsAndNormalises) {
  RemoteDevice device;
  device.id = " node-1 ";
  device.name = "Laptop.tail1234.ts.net.";
  device.addresses = {"::ffff:100.64.0.9", "fd7a:115c:a1e0::1", "100.64.0.1", "100.64.0.2", "junk"};
  device.connected_to_control = true;
  device.last_seen = "2026-03-04T05:06:07.5+01:00";
  device.tags = {" tag:b ", "tag:a", "", "tag:b"};
  auto n = NormalizeDevice(device);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->external_id, "node-1");
  EXPECT_EQ(n->hostname, "Laptop");
  EXPECT_EQ(n->display_name, "Laptop.tail1234.ts.net.");
  EXPECT_EQ(n->ipv4, IP("100.64.0.1"));
  EXPECT_EQ(n->ipv6, IP("fd7a:115c:a1e0::1"));
  EXPECT_TRUE(n->online);
  EXPECT_THAT(n->tags, ElementsAre("tag:a", "tag:b"));
  EXPECT_EQ(timeutil::FormatRFC3339(n->last_seen), "2026-03-04T04:06:07.5Z");
}

TEST(NormalizeDeviceTest, LastSeenAndFailures) {
  struct Case {
    std::string last_seen;
    std::string want;  // formatted, empty for none
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"yesterday", ""},
      {"0001-01-01T00:00:00Z", ""},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"1970-01-01T00:00:01Z", "1970-01-01T00:00:01Z"},
  };
  for (const Case& c : cases) {
    RemoteDevice device = RemoteDeviceOf("1", "host", c.last_seen);
    auto n = NormalizeDevice(device);
    ASSERT_TRUE(n);
    if (c.want.empty()) {
      EXPECT_EQ(n->last_seen, timeutil::Time{}) << c.last_seen;
    } else {
      EXPECT_EQ(timeutil::FormatRFC3339(n->last_seen), c.want);
    }
  }
  auto no_id = NormalizeDevice(RemoteDeviceOf("  ", "host"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Message(), "node external ID must not be empty");
  auto no_name = NormalizeDevice(RemoteDeviceOf("1", ".ts.net"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().Message(), "tailscale device has no valid MagicDNS name");
}

LocalPeerStatus Peer(std::string id, std::string dns, std::string host = "") {
  LocalPeerStatus p;
  p.id = std::move(id);
  p.dns_name = std::move(dns);
  p.host_name = std::move(host);
  return p;
}

TEST(LocalPeerTest, ExternalIDAndDisplayName) {
  LocalPeerStatus by_id = Peer(" nStable1 ", "", "My_Laptop (2)");
  by_id.node_id = 0;
  auto a = NormalizeLocalPeer(by_id);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->external_id, "nStable1");
  EXPECT_EQ(a->hostname, "my-laptop-2");
  EXPECT_EQ(a->display_name, "My_Laptop (2)");

  LocalPeerStatus by_number = Peer("ignored", "Desk.tail1234.ts.net.");
  by_number.node_id = 4242;
  auto b = NormalizeLocalPeer(by_number);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->external_id, "4242");
  EXPECT_EQ(b->hostname, "desk");
  EXPECT_EQ(b->display_name, "Desk.tail1234.ts.net");

  // A DNS name that gives a label is used even when sanitising fails.
  LocalPeerStatus chinese_dns = Peer("3", "电脑.tail.ts.net.", "fallback");
  auto c = NormalizeLocalPeer(chinese_dns);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "hostname contains no valid DNS characters");

  // A DNS name without a label falls back to the host name.
  auto d = NormalizeLocalPeer(Peer("4", ".", "box"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hostname, "box");
  EXPECT_EQ(d->display_name, "box");

  // No DNS name and no host name text: the label is the display name.
  auto e = NormalizeLocalPeer(Peer("5", "", " Ab "));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->display_name, "Ab");

  auto f = NormalizeLocalPeer(Peer("  ", "x.ts.net"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "tailscale local peer has no ID");

  auto g = NormalizeLocalPeer(Peer("6", "", "我的电脑"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "hostname contains no valid DNS characters");
}

TEST(LocalPeerTest, LastSeenFrom1972) {
  struct Case {
    std::string last_seen;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", false}, {"1970-06-01T00:00:00Z", false},
      {"1971-12-31T23:59:59Z", false}, {"1972-01-01T00:00:00Z", true},
      {"2026-05-06T07:08:09.123Z", true}, {"bad", false}, {"", false},
  };
  for (const Case& c : cases) {
    LocalPeerStatus p = Peer("1", "h.ts.net");
    p.last_seen = c.last_seen;
    auto n = NormalizeLocalPeer(p);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->last_seen != timeutil::Time{}, c.kept) << c.last_seen;
  }
}

TEST(LocalPeerTest, MullvadExitNodes) {
  EXPECT_TRUE(IsMullvadExitNode(Peer("1", "se-sto-wg-001.mullvad.ts.net.")));
  EXPECT_TRUE(IsMullvadExitNode(Peer("1", " SE-STO.Mullvad.TS.net ")));
  EXPECT_FALSE(IsMullvadExitNode(Peer("1", "mullvad.ts.net")));
  EXPECT_FALSE(IsMullvadExitNode(Peer("1", "host.tail1234.ts.net.")));
  LocalPeerStatus tagged = Peer("1", "exit.tail.ts.net");
  tagged.tags = {"tag:web", " TAG:Mullvad-Exit-Node "};
  EXPECT_TRUE(IsMullvadExitNode(tagged));
  EXPECT_EQ(kMullvadExitNodeSuffix.size(), 15u);
}

TEST(LocalStatusTest, DecodeAndExtract) {
  auto status = DecodeLocalStatus(R"({
    "Version": "1.80.0",
    "BackendState": " Running ",
    "MagicDNSSuffix": "tail1234.ts.net",
    "Self": {"ID": "nSelf", "HostName": "Self Box", "DNSName": "selfbox.tail1234.ts.net.",
             "TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0::1"], "Online": false,
             "Tags": null, "UserID": 12},
    "Peer": {
      "key1": {"ID": "nSelf", "HostName": "dup", "DNSName": "dup.tail1234.ts.net.", "Online": true},
      "key2": {"ID": "nPeer", "NodeID": 77, "DNSName": "peer.tail1234.ts.net.",
               "TailscaleIPs": ["100.64.0.2"], "Online": true, "Tags": ["tag:srv"]},
      "key3": {"ID": "nExit", "DNSName": "us-nyc-wg-301.mullvad.ts.net.", "Online": true},
      "key4": {"ID": "nTag", "DNSName": "other.tail1234.ts.net.", "Tags": ["tag:mullvad-exit-node"]},
      "key5": {"ID": "nBad", "HostName": "我的电脑"},
      "key6": null
    }
  })");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->backend_state, " Running ");
  ASSERT_TRUE(status->self);
  EXPECT_EQ(status->peers.size(), 5u);
  EXPECT_EQ(CountLocalCandidates(*status), 4u);

  std::vector<node::Node> nodes = ExtractNodesFromLocalStatus(*status);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].external_id, "nSelf");
  EXPECT_EQ(nodes[0].hostname, "selfbox");
  EXPECT_TRUE(nodes[0].online);
  EXPECT_EQ(nodes[0].ipv4, IP("100.64.0.1"));
  EXPECT_EQ(nodes[0].ipv6, IP("fd7a:115c:a1e0::1"));
  EXPECT_EQ(nodes[1].external_id, "77");
  EXPECT_EQ(nodes[1].hostname, "peer");
  EXPECT_THAT(nodes[1].tags, ElementsAre("tag:srv"));
}

TEST(LocalStatusTest, DecodeFailuresAndEmptyForms) {
  for (std::string_view bad : {"", "not json", "[]", R"({"BackendState": 5})",
                               R"({"Peer": []})", R"({"Peer": {"a": {"Online": "yes"}}})",
                               R"({"Self": {"NodeID": "7"}})", R"({"Self": {"TailscaleIPs": "x"}})"}) {
    EXPECT_FALSE(DecodeLocalStatus(bad)) << bad;
  }
  auto empty = DecodeLocalStatus("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->backend_state, "");
  EXPECT_TRUE(ExtractNodesFromLocalStatus(*empty).empty());
  auto no_peers = DecodeLocalStatus(R"({"backendstate":"Running"})");
  ASSERT_TRUE(no_peers);
  EXPECT_EQ(no_peers->backend_state, "Running");
  EXPECT_FALSE(no_peers->self);
  EXPECT_TRUE(no_peers->peers.empty());
}

}  // namespace
}  // namespace source::tailscale
