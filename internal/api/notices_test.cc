/*
 * Tests the notices from three sides: engine runs against fake providers, the handlers called
 * directly with hand-made results and events, and the HTTP routes that list and dismiss what was
 * stored. It also covers the quota and target-IP guards, which answer from a cached copy of the
 * lease until that copy is old. State is shared through the fixture's database, so what a handler
 * writes through a server from NewServer is what the routes serve. Order therefore matters within
 * a test: each step starts from the notices, dismissal or cache that the previous one left.
 */
#include "internal/api/notices.h"

#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/freezone.h"
#include "internal/api/hub_fixture_test.h"
#include "internal/testing/fakeprovider/fakeprovider.h"

namespace api {
namespace notices_test {

using hubtest::HubRoutesTest;
using hubtest::InstanceOptions;
using routestest::Bg;

// Flattens notices to "kind:zone_id" strings, so that a wrong count prints which notices were
// present.
std::vector<std::string> Kinds(const std::vector<SystemNoticeView>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.kind + ":" + n.zone_id);
  return out;
}

// Sets every cached quota entry's time far back, so the guards ask the hub.
void AgeCaches(const Server& s) {
  // An ASSERT in this helper leaves only the helper, not the calling test. The key must already be
  // stored, which the callers arrange by claiming a zone first.
  auto stored = metadata::Read(s, Bg(), kFreeZoneQuotasKey);
  ASSERT_TRUE(stored);
  auto doc = nlohmann::json::parse(*stored);
  // The entry refers into doc, so the assignment changes what is dumped below. The other fields,
  // such as the lease status and policy, are written back as they were.
  for (auto& [zone, entry] : doc.items()) entry["updated_at"] = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(metadata::Write(s, Bg(), kFreeZoneQuotasKey, doc.dump()));
}

// The kind and the message of a guard's refusal.
std::pair<std::string, std::string> Refusal(const errs::Status& st) {
  // An accepted status gives two empty strings. An error that is not an apperror::Error has an
  // empty kind but keeps its text, so a failed comparison still shows what was said.
  if (st) return {};
  const auto* e = errs::As<apperror::Error>(st.error());
  if (e == nullptr) return {"", st.error().Message()};
  return {std::string(e->kind()), e->cause().Message()};
}

// The guards take a whole request; the context is the one part filled in here.
Request Req() {
  Request r;
  r.context = Bg();
  return r;
}

// --- owners switched off after a run with real adapters ---

class FreeZoneRunTest : public HubRoutesTest {
 protected:
  // With real adapters the engine's writes reach the fake hub, whose record limit and address
  // policy then cause the refusals.
  InstanceOptions Options() const override { return {.real_adapters = true}; }

  // Returns the local zone ID. The new lease takes the limit and policy set by the latest
  // SetClaimDefaults, so that call has to come first.
  std::string Claim(const std::string& prefix) {
    auto w = api_.Do("POST", "/api/v1/hub/claim", nlohmann::json{{"prefix", prefix}}.dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return api_.JSON(w)["provider"]["created_zone"]["id"];
  }
  std::set<std::string> Disabled(const std::string& zone_id) {
    std::set<std::string> out;
    // Probes a fixed list of IDs, so a publication under another ID would go unnoticed. The row
    // must exist in the given zone and be off; a missing row is not reported as off.
    for (const char* id : {"q1", "q2", "q3", "q4", "p1", "p2", "p3"}) {
      if (api_.Count("SELECT COUNT(*) FROM node_publications WHERE id = ? AND zone_id = ? AND enabled = 0",
                     {id, zone_id}) == 1) {
        out.insert(id);
      }
    }
    return out;
  }
};

TEST_F(FreeZoneRunTest, RefusalsSwitchOffExactlyTheirOwnersWithOneNoticeEach) {
  // The defaults change between the claims so that each zone can refuse for one reason only: the
  // first takes two records with any address, the second has room for 20 but accepts public
  // addresses alone.
  hub_.SetClaimDefaults(2, "all");
  std::string quota_zone = Claim("q");
  hub_.SetClaimDefaults(20, "public");
  std::string policy_zone = Claim("p");
  for (int i = 1; i <= 4; ++i) {
    std::string n = std::to_string(i);
    api_.AddNode("n" + n, "host" + n, "100.64.0." + n, "");
    api_.AddPublication("q" + n, "n" + n, quota_zone, "A");
  }
  api_.AddPublication("p1", "n1", policy_zone, "A");
  api_.AddPublication("p2", "n2", policy_zone, "A");
  // Being off before the run, p3 must not be counted: the policy notice below speaks of 2 owners,
  // not 3.
  api_.AddPublication("p3", "n3", policy_zone, "A", /*enabled=*/false);

  auto outcome = api_.engine()->Run(Bg());
  EXPECT_EQ(outcome.result.status, "partial") << outcome.err.Message();

  // The quota zone kept two records; the owners of the other two are off.
  auto lease = hub_.LeaseByFQDN("q.free.example.test");
  ASSERT_TRUE(lease);
  ASSERT_EQ(lease->records.size(), 2u);
  std::set<std::string> kept;
  // Which two records fit is left to the engine. The test reads the kept labels from the hub and
  // derives the owners expected to be off: if host1 and host2 were kept, these are q3 and q4.
  for (const auto& rec : lease->records) kept.insert(rec.label);
  std::set<std::string> want_off;
  std::vector<std::string> off_names;
  for (int i = 1; i <= 4; ++i) {
    std::string host = "host" + std::to_string(i);
    if (!kept.contains(host)) {
      want_off.insert("q" + std::to_string(i));
      off_names.push_back(host + ".q.free.example.test");
    }
  }
  EXPECT_EQ(Disabled(quota_zone), want_off);
  EXPECT_EQ(Disabled(policy_zone), (std::set<std::string>{"p1", "p2", "p3"}));  // p3 was off already

  const Server& server = api_.H().server();
  auto notices = LoadSystemNotices(server, Bg());
  ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(Kinds(notices));
  const SystemNoticeView* quota = nullptr;
  const SystemNoticeView* policy = nullptr;
  // The order of the two notices is not part of the check, so they are looked up by kind.
  for (const auto& n : notices) {
    if (n.kind == kNoticeQuotaAutoDisabled) quota = &n;
    if (n.kind == kNoticeIPPolicyAutoDisabled) policy = &n;
  }
  ASSERT_TRUE(quota && policy);
  EXPECT_EQ(quota->zone_id, quota_zone);
  EXPECT_EQ(quota->zone_name, "q.free.example.test");
  EXPECT_EQ(quota->level, "warning");
  EXPECT_EQ(quota->title, "超出配额上限的解析已自动禁用");
  std::sort(off_names.begin(), off_names.end());
  // A sorted copy is compared because the stored order is not fixed. The message check below uses
  // the unsorted list, since the text names the records in that stored order.
  auto affected = quota->affected_records;
  std::sort(affected.begin(), affected.end());
  EXPECT_EQ(affected, off_names);
  EXPECT_EQ(quota->message,
            "域名 q.free.example.test 同步时超出解析记录数量上限，系统已自动关闭 2 项超额解析配置（" +
                quota->affected_records[0] + "、" + quota->affected_records[1] +
                "），下一轮同步将自动清理且不再重复报错。");
  EXPECT_EQ(policy->zone_id, policy_zone);
  EXPECT_EQ(policy->title, "解析策略受限，不兼容记录已自动暂停");
  EXPECT_TRUE(policy->message.starts_with(
      "域名 p.free.example.test 当前解析策略仅允许公共互联网 IP 地址（不支持内网节点），系统已自动暂停 2 "
      "项不兼容的解析配置（"))
      << policy->message;
  // The length is 4 for "ntc_" plus 16 hex digits. The time is 20 characters too, as in
  // "2026-01-01T00:00:00Z".
  EXPECT_TRUE(policy->id.starts_with("ntc_") && policy->id.size() == 20u) << policy->id;
  EXPECT_EQ(policy->created_at.size(), 20u);
  // The refused policy is remembered for the zone and the hub.
  EXPECT_EQ(LoadCachedZoneQuotas(server, Bg())[policy_zone].target_ip_policy, "public");
  EXPECT_EQ(LoadCachedHubTargetIPPolicy(server, Bg()), "public");

  // The next run meets no refusal: the notices stay as they are.
  auto again = api_.engine()->Run(Bg());
  (void)again;
  EXPECT_EQ(LoadSystemNotices(server, Bg()).size(), 2u);
}

// --- the reconcile-error notice through the engine ---

TEST_F(HubRoutesTest, AFailedRunLeavesACriticalNoticeOnlyAFullCleanRunClears) {
  api_.AddProviderRow("prov", "cloudflare");
  api_.AddZoneRow("zone", "prov", "example.com");
  api_.AddNode("n1", "alpha", "100.64.0.1", "");
  api_.AddPublication("pub", "n1", "zone", "A");
  // The zone needs a single record, so failing each create gives exactly one failure, the number
  // expected in the message.
  api_.Fake("prov")->FailAlways(fakeprovider::Op::kCreate, fakeprovider::TemporaryError());
  const Server& server = api_.H().server();

  auto failed = api_.engine()->Run(Bg());
  ASSERT_NE(failed.result.status, "succeeded");
  auto notices = LoadSystemNotices(server, Bg());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "reconcile_error");
  EXPECT_EQ(notices[0].zone_id, "__global__");
  EXPECT_EQ(notices[0].title, "DNS 自动同步存在异常");
  // The run may count as failed or as partial here; the level has to follow whichever it was.
  EXPECT_EQ(notices[0].level, failed.result.status == "failed" ? "critical" : "warning");
  EXPECT_TRUE(notices[0].message.starts_with("最近一次同步存在 1 项失败")) << notices[0].message;

  // A clean run of one owner leaves it; a clean full run clears it.
  api_.Fake("prov")->ClearErrors();
  // Success for one owner says nothing about the others, so such a run must not clear a notice
  // that speaks for the whole sync.
  auto one = api_.engine()->RunOwner(Bg(), dnsrecord::OwnerRef{"node_publication", "pub"});
  ASSERT_EQ(one.result.status, "succeeded");
  EXPECT_EQ(LoadSystemNotices(server, Bg()).size(), 1u);
  auto full = api_.engine()->Run(Bg());
  ASSERT_EQ(full.result.status, "succeeded");
  EXPECT_TRUE(LoadSystemNotices(server, Bg()).empty());
}

// --- the outcome handler's texts, dismissal and signature ---

TEST_F(HubRoutesTest, OutcomeNoticeIsUpdatedInPlaceAndStaysDismissed) {
  // The handler holds the server weakly. This shared pointer must outlive the calls below, or they
  // would do nothing.
  auto server = api_.NewServer();
  auto outcome = NewReconcileOutcomeHandler(server);
  auto failed = [](int64_t errors, std::string cause) {
    reconcile::Result r;
    r.status = "failed";
    r.error_count = errors;
    // The failure detail is set only for a non-empty cause. Without one the notice uses its
    // shorter wording, which just points to the log.
    if (!cause.empty()) r.failure = apperror::Detail{.kind = "temporary", .cause = std::move(cause)};
    return r;
  };
  auto reconcile_notice = [&] {
    auto all = LoadSystemNotices(*server, Bg());
    return all.empty() ? SystemNoticeView{} : all.front();
  };

  // The last two arguments are whether the run was a full one and how many failures refusals do
  // not explain. The text reports that second number, so 3 errors with 2 unexplained read as 2.
  outcome(Bg(), failed(3, "upstream unavailable"), true, 2);
  auto first = reconcile_notice();
  EXPECT_EQ(first.level, "critical");
  EXPECT_EQ(first.message, "最近一次同步存在 2 项失败：" + reconcile::HumanizeReconcileCause("upstream unavailable") +
                               "（可在「同步日志」查看详情）");
  // The same text leaves the notice alone; another count updates it in place.
  outcome(Bg(), failed(3, "upstream unavailable"), true, 2);
  EXPECT_EQ(reconcile_notice().created_at, first.created_at);
  EXPECT_EQ(reconcile_notice().id, first.id);
  reconcile::Result partial = failed(1, "");
  partial.status = "partial";
  // The status, count and missing cause all change the notice, yet it stays the same one: the ID
  // is kept while level and message are rewritten.
  outcome(Bg(), partial, true, 1);
  auto second = reconcile_notice();
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.level, "warning");
  EXPECT_EQ(second.message, "最近一次同步存在 1 项失败，请前往「同步日志」查看详情。");

  // Dismissed: the same failure is silent, another one raises a new notice.
  auto w = api_.Do("DELETE", "/api/v1/hub/notices/" + second.id);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(api_.JSON(w), (nlohmann::json{{"ok", true}, {"id", second.id}}));
  outcome(Bg(), partial, true, 1);
  EXPECT_TRUE(LoadSystemNotices(*server, Bg()).empty());
  // A dismissal covers one exact title and message. With 4 failures instead of 1 the text differs,
  // so the notice comes back under a fresh ID.
  outcome(Bg(), failed(4, ""), true, 4);
  auto third = reconcile_notice();
  EXPECT_NE(third.id, second.id);
  EXPECT_EQ(third.message, "最近一次同步存在 4 项失败，请前往「同步日志」查看详情。");

  // Refusals only (no unexplained failures), single-owner runs: nothing.
  outcome(Bg(), partial, true, 0);
  reconcile::Result ok;
  ok.status = "succeeded";
  outcome(Bg(), ok, false, 0);
  EXPECT_EQ(reconcile_notice().id, third.id);
  // A full clean run clears the notice and forgets the dismissal.
  outcome(Bg(), ok, true, 0);
  EXPECT_TRUE(LoadSystemNotices(*server, Bg()).empty());
  EXPECT_FALSE(metadata::Read(*server, Bg(), kDismissedReconcileErrorKey));
  // This is the very text dismissed earlier. It appears again because the clean run dropped the
  // stored signature along with the notice.
  outcome(Bg(), partial, true, 1);
  EXPECT_EQ(reconcile_notice().message, "最近一次同步存在 1 项失败，请前往「同步日志」查看详情。");

  // Conflicts only.
  outcome(Bg(), ok, true, 0);
  reconcile::Result blocked;
  blocked.status = "blocked";
  // A run without failures can still raise the notice: the conflicts get their own title, and the
  // 3 in the message comes from conflict_count.
  blocked.conflict_count = 3;
  outcome(Bg(), blocked, true, 0);
  auto conflict = reconcile_notice();
  EXPECT_EQ(conflict.level, "warning");
  EXPECT_EQ(conflict.title, "DNS 同步存在冲突记录");
  EXPECT_EQ(conflict.message, "检测到 3 条云端同名记录冲突，已跳过覆盖，请前往「同步日志」检查云端差异。");
}

// --- the quota and policy handlers on their own ---

TEST_F(HubRoutesTest, QuotaHandlerNamesFiveOwnersAndReplacesOnlyItsOwnKind) {
  api_.AddProviderRow("prov", "tamrik_free");
  api_.AddZoneRow("z1", "prov", "z1.free.example.test");
  api_.AddNode("n1", "alpha", "100.64.0.1", "");
  std::vector<reconcile::QuotaOverflowEvent> events;
  for (int i = 1; i <= 7; ++i) {
    std::string id = "pub" + std::to_string(i);
    api_.AddPublication(id, "n1", "z1", "A", /*enabled=*/i != 7);  // the seventh is off already
    events.push_back({.zone_id = "z1",
                      .zone_name = "z1.free.example.test",
                      .owner = {"node_publication", id},
                      .record_name = "r" + std::to_string(i) + ".z1.free.example.test"});
  }
  // This event carries an existing publication's ID under another owner kind. It must be skipped
  // and not add to the number of owners switched off.
  events.push_back({.zone_id = "z1", .zone_name = "z1.free.example.test", .owner = {"other", "pub1"}});
  auto server = api_.NewServer();
  // The policy handler runs first and switches pub6 off. Of the seven publications the quota
  // handler then finds pub6 and pub7 already off, which leaves the five it reports. The event's
  // cause is placed in the message as it stands.
  NewPolicyRejectionHandler(server)(
      Bg(), {{.zone_id = "z1", .zone_name = "z1.free.example.test", .owner = {"node_publication", "pub6"},
              .record_name = "r6.z1.free.example.test", .cause = "目标不允许"}});
  auto notices = LoadSystemNotices(*server, Bg());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message,
            "域名 z1.free.example.test 当前解析策略目标不允许，系统已自动暂停 1 项不兼容的解析配置"
            "（r6.z1.free.example.test），后续同步将不再重复报错。");

  NewQuotaOverflowHandler(server)(Bg(), events);
  notices = LoadSystemNotices(*server, Bg());
  // Both notices belong to z1. Replacement needs the same kind as well as the same zone, so the
  // policy notice survives and moves behind the newer one.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, "quota_auto_disabled");
  EXPECT_EQ(notices[0].message,
            "域名 z1.free.example.test 同步时超出解析记录数量上限，系统已自动关闭 5 项超额解析配置"
            "（r1.z1.free.example.test、r2.z1.free.example.test、r3.z1.free.example.test、"
            "r4.z1.free.example.test、r5.z1.free.example.test），下一轮同步将自动清理且不再重复报错。");
  EXPECT_EQ(notices[0].affected_records.size(), 5u);
  EXPECT_EQ(api_.Count("SELECT COUNT(*) FROM node_publications WHERE enabled = 1"), 0);

  // Six owners switched off give five names and " 等".
  for (int i = 1; i <= 6; ++i) api_.Exec("UPDATE node_publications SET enabled = 1 WHERE id = ?", {"pub" + std::to_string(i)});
  std::string first_id = notices[0].id;
  // The same events now switch off six owners. Unlike the reconcile-error notice, a quota notice
  // is replaced by a new one, hence the changed ID with the total still at two.
  NewQuotaOverflowHandler(server)(Bg(), events);
  notices = LoadSystemNotices(*server, Bg());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].id, first_id);
  EXPECT_TRUE(notices[0].message.find("关闭 6 项") != std::string::npos) << notices[0].message;
  EXPECT_TRUE(notices[0].message.find("r5.z1.free.example.test 等）") != std::string::npos) << notices[0].message;
  EXPECT_EQ(notices[1].kind, "ip_policy_auto_disabled");

  // Owners already off give no notice at all.
  NewQuotaOverflowHandler(server)(Bg(), events);
  EXPECT_EQ(LoadSystemNotices(*server, Bg())[0].id, notices[0].id);
}

TEST_F(HubRoutesTest, NoticesKeepTheNewestTwenty) {
  auto server = api_.NewServer();
  std::vector<SystemNoticeView> many;
  for (int i = 0; i < 25; ++i) {
    // Saving cuts from the end of the list, so ntc_0 to ntc_19 stay and ntc_20 to ntc_24 are
    // dropped.
    many.push_back({.id = "ntc_" + std::to_string(i), .kind = "quota_auto_disabled",
                    .zone_id = "z" + std::to_string(i), .level = "warning"});
  }
  ASSERT_TRUE(SaveSystemNotices(*server, Bg(), many));
  ASSERT_EQ(LoadSystemNotices(*server, Bg()).size(), 20u);
  // The kind matches the stored notices but the zone does not, so nothing is replaced. One new
  // notice plus 20 stored ones makes 21, and the cut removes ntc_19.
  AppendOrReplaceSystemNotice(*server, Bg(), {.id = "ntc_new", .kind = "quota_auto_disabled", .zone_id = "other"});
  auto notices = LoadSystemNotices(*server, Bg());
  ASSERT_EQ(notices.size(), 20u);
  EXPECT_EQ(notices.front().id, "ntc_new");
  EXPECT_EQ(notices.back().id, "ntc_18");
}

// --- routes ---

TEST_F(HubRoutesTest, NoticeRoutes) {
  auto server = api_.NewServer();
  ASSERT_TRUE(SaveSystemNotices(*server, Bg(), {{.id = "ntc_a", .kind = "quota_auto_disabled", .zone_id = "z",
                                                 .zone_name = "z.example", .level = "warning", .title = "t",
                                                 .message = "m", .created_at = "2026-01-01T00:00:00Z"}}));
  // The leading space and capitals check that the stored policy is trimmed and lowercased before
  // it is served.
  ASSERT_TRUE(metadata::Write(*server, Bg(), kHubPolicyKey, " PUBLIC"));
  auto w = api_.Do("GET", "/api/v1/hub/notices");
  ASSERT_EQ(w.status, 200);
  // Comparing the raw text pins the field order and the final newline, which parsed JSON would
  // hide. The notice has no affected records, so that field must be absent.
  EXPECT_EQ(w.body,
            R"({"notices":[{"id":"ntc_a","kind":"quota_auto_disabled","zone_id":"z","zone_name":"z.example",)"
            R"("level":"warning","title":"t","message":"m","created_at":"2026-01-01T00:00:00Z"}],)"
            R"("policy":{"target_ip_policy":"public"}})"
            "\n");

  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // A missing, blank or nested ID is a 404, but a well-formed unknown ID succeeds, so dismissing a
  // notice twice is no error. None of these requests may remove ntc_a, as the count after the loop
  // confirms.
  const Case cases[] = {
      {"DELETE", "/api/v1/hub/notices/", 404, ""},
      {"DELETE", "/api/v1/hub/notices/ ", 404, ""},
      {"DELETE", "/api/v1/hub/notices/a/b", 404, ""},
      {"DELETE", "/api/v1/hub/notices/ntc_unknown", 200, ""},
      {"GET", "/api/v1/hub/notices/ntc_a", 405, "DELETE"},
      {"POST", "/api/v1/hub/notices", 405, "GET, DELETE"},
  };
  for (const auto& c : cases) {
    auto got = api_.Do(c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(api_.JSON(got)["error"]["message"], "notice not found");
    }
    if (c.status == 405) {
      EXPECT_EQ(got.Header("Allow"), c.allow);
      EXPECT_EQ(api_.JSON(got)["error"]["code"], "METHOD_NOT_ALLOWED");
    }
  }
  EXPECT_EQ(LoadSystemNotices(*server, Bg()).size(), 1u);
  w = api_.Do("DELETE", "/api/v1/hub/notices");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(api_.JSON(w), (nlohmann::json{{"ok", true}}));
  // With nothing stored the list must be an empty array, not null or a missing field.
  EXPECT_EQ(api_.JSON(api_.Do("GET", "/api/v1/hub/notices"))["notices"], nlohmann::json::array());

  // A stored value that is not a known policy is reported as "all".
  ASSERT_TRUE(metadata::Write(*server, Bg(), kHubPolicyKey, "everything"));
  EXPECT_EQ(api_.JSON(api_.Do("GET", "/api/v1/hub/notices"))["policy"]["target_ip_policy"], "all");
}

// --- the guards ---

TEST_F(HubRoutesTest, QuotaGuardCountsLocalRecordsAndFollowsTheLeaseStatus) {
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"g"})");
  ASSERT_EQ(w.status, 201) << w.body;
  std::string zone = api_.JSON(w)["provider"]["created_zone"]["id"];
  std::string token = hub_.LeaseByFQDN("g.free.example.test")->token;
  const Server& server = api_.H().server();
  api_.AddNode("n", "dual", "100.64.0.9", "fd7a:115c:a1e0::9");
  for (int i = 0; i < 19; ++i) api_.AddPublication("p" + std::to_string(i), "n", zone, "A");
  Request r = Req();

  // The last argument is the number of records needed. With 19 of 20 in use, one more fits
  // exactly, while two would make 21 and are refused with the dual-stack hint.
  EXPECT_TRUE(CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 1));
  auto two = CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 2);
  ASSERT_FALSE(two);
  EXPECT_EQ(Refusal(two), std::make_pair(std::string("conflict"), std::string(
      "超出免费子域名 g.free.example.test 的解析记录数量上限（当前已配置 19 / 20 条，本次需占用 2 条）"
      "（该双栈设备需占用 A+AAAA 共 2 条记录，可在解析设置中改为「仅 A」或「仅 AAAA」）")));
  api_.AddPublication("p19", "n", zone, "A");
  auto full = CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(Refusal(full).second, "已达到免费子域名 g.free.example.test 的解析记录数量上限（20 / 20 条），无法继续添加");
  // The owner being edited is left out of the count, so saving p19 again in a full zone passes: 20
  // - 1 + 1 = 20.
  EXPECT_TRUE(CheckLocalFreeZoneQuota(server, r, zone, OwnerKey{"node_publication", "p19"}, 1));

  // The lease status comes from the hub once the cache is old, and a lift
  // at the hub is seen the same way.
  api_.Exec("UPDATE node_publications SET enabled = 0");
  // Every publication is off by now, so the local count is zero and only the lease status can
  // still refuse.
  hub_.SetLeaseStatus(token, "root_disabled");
  EXPECT_TRUE(CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 1));  // cache still fresh
  AgeCaches(server);
  auto stopped = CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 1);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(Refusal(stopped).second, "免费子域名 g.free.example.test 已被服务端停用，无法新增或启用解析记录");
  hub_.SetLeaseStatus(token, "active");
  EXPECT_FALSE(CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 1));  // cached "root_disabled"
  AgeCaches(server);
  EXPECT_TRUE(CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 1));
  AgeCaches(server);
  // The guard call before this refreshed the cache, so it had to be aged again or the 401 would
  // never be fetched.
  hub_.FailNext("GET", "/v1/leases/current", fakehttp::Reply::JSON(401, "{}"));
  auto invalid = CheckLocalFreeZoneQuota(server, r, zone, std::nullopt, 1);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(Refusal(invalid).second, "免费子域名 g.free.example.test 访问凭证已失效，无法新增或启用解析记录");

  // Zones of other providers are never limited.
  api_.AddProviderRow("cf", "cloudflare");
  api_.AddZoneRow("cfz", "cf", "example.com");
  // The count of 1000 is far above any limit used here, so passing shows that the provider type
  // alone exempts the zone.
  EXPECT_TRUE(CheckLocalFreeZoneQuota(server, r, "cfz", std::nullopt, 1000));
}

TEST_F(HubRoutesTest, PolicyGuardRefusesWhatTheZonesPolicyExcludes) {
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"pol"})");
  ASSERT_EQ(w.status, 201) << w.body;
  std::string zone = api_.JSON(w)["provider"]["created_zone"]["id"];
  std::string token = hub_.LeaseByFQDN("pol.free.example.test")->token;
  const Server& server = api_.H().server();
  Request r = Req();
  struct Case {
    std::string policy;
    bool ddns_ok, node_ok;
  };
  // The two flags tell whether a DDNS source and a node binding are accepted under the policy.
  const Case cases[] = {{"public", true, false}, {"private_tailscale", false, true}, {"all", true, true}};
  for (const auto& c : cases) {
    hub_.SetLeasePolicy(token, c.policy);
    // Without aging, the guards would go on using the policy cached in the previous round.
    AgeCaches(server);
    auto ddns = CheckLocalFreeZoneIPPolicy(server, r, zone, true);
    auto node = CheckLocalFreeZoneIPPolicy(server, r, zone, false);
    EXPECT_EQ(static_cast<bool>(ddns), c.ddns_ok) << c.policy;
    EXPECT_EQ(static_cast<bool>(node), c.node_ok) << c.policy;
    if (!ddns) {
      EXPECT_EQ(Refusal(ddns).first, apperror::kValidation);
      EXPECT_EQ(Refusal(ddns).second,
                "免费子域名 pol.free.example.test 当前仅允许解析私网或 Tailscale 地址，不支持公网 DDNS");
    }
    if (!node) {
      EXPECT_EQ(Refusal(node).second,
                "免费子域名 pol.free.example.test 当前仅允许解析公共互联网 IP 地址，不支持绑定 Tailscale 内网节点");
    }
  }
}

}  // namespace notices_test
}  // namespace api
