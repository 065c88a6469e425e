#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "internal/api/hub_fixture_test.h"
#include "internal/api/managed_records.h"
#include "internal/api/routes_fixture_test.h"
#include "internal/httpclient/httpclient.h"
#include "internal/repository/source_store.h"
#include "internal/source/source.h"
#include "internal/text/text.h"
#include "internal/provider/provider.h"
#include "internal/reconcile/reconciletest/reconciletest.h"
#include "internal/scheduler/scheduler.h"

namespace api {
namespace {

using routestest::Bg;
using routestest::RoutesTest;
using routestest::Share;

// Source synchronisation as the manual update sees it.
class SyncOnlySources final : public scheduler::Sources {
 public:
  errs::Result<std::vector<scheduler::SourceInfo>> List(const ctx::Context&) override { return {}; }
  errs::Status SyncSource(const ctx::Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    synced.push_back(id);
    if (fail) return errs::Fail(apperror::New(apperror::kTemporary, "probe failed"));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> synced;
  bool fail = false;
};

class RecordRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    sources_ = std::make_shared<SyncOnlySources>();
    services_.sources = sources_;
    AddProviderRow("p1", "cloudflare");
    AddZoneRow("z1", "p1", "example.com");
    AddWanSourceWithSnapshot();
  }

  std::shared_ptr<fakeprovider::FakeProvider> P1() { return factory_->Fake("p1"); }

  // The source manager behind the source routes (no network use here).
  void UseSourceManager() {
    const auto& db = t_.db();
    auto offline = std::make_shared<httpclient::FuncTransport>(
        [](const ctx::Context&, const httpclient::Request&) -> errs::Result<httpclient::Response> {
          return errs::Fail(errs::New("offline"));
        });
    auto manager = source::NewManager(Share(repository::NewSourceStore(db)), credentials_,
                                      source::NewNodeInventory(node_store_),
                                      Share(repository::NewPublicAddressSnapshotStore(db)),
                                      std::make_shared<httpclient::Client>(offline));
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    services_.source_manager = *manager;
    handler_.reset();
  }

  // A DDNS record made through the route; answers its ID.
  std::string CreateDDNS(std::string name, bool enabled, std::string zone = "z1", std::string type = "A") {
    auto w = Do("POST", "/api/v1/dns/records/ddns",
                nlohmann::json({{"source_id", "wan"},
                                {"zone_id", zone},
                                {"record_name", name},
                                {"record_type", type},
                                {"enabled", enabled}})
                    .dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return JSON(w).value("id", "");
  }

  std::set<std::string> ProviderNames(const std::string& provider = "p1", const std::string& zone = "example.com") {
    std::set<std::string> out;
    for (const auto& r : factory_->Fake(provider)->Records(zone)) out.insert(r.name + "/" + r.type);
    return out;
  }

  std::shared_ptr<SyncOnlySources> sources_;
};

TEST_F(RecordRoutesTest, DDNSCreateListGetUpdate) {
  std::string id = CreateDDNS("home", false);
  auto j = JSON(Do("GET", "/api/v1/dns/records/ddns/" + id));
  EXPECT_EQ(j["record_name"], "home.example.com");
  EXPECT_EQ(j["enabled"], false);
  auto list = JSON(Do("GET", "/api/v1/dns/records/ddns"));
  ASSERT_EQ(list["records"].size(), 1u);

  auto w = Do("PATCH", "/api/v1/dns/records/ddns/" + id, R"({"ttl":120,"record_name":null})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["ttl"], 120);
  EXPECT_EQ(Do("PATCH", "/api/v1/dns/records/ddns/" + id, R"({"record_type":"MX"})").status, 400);
  EXPECT_EQ(Do("GET", "/api/v1/dns/records/ddns/missing").status, 404);
  EXPECT_EQ(Do("POST", "/api/v1/dns/records/ddns", "").status, 400);
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"ddns_record.change:" + id, "ddns_record.change:" + id}));
}

// A name holding a line break or a NUL is refused as it was sent: nothing
// is stored and nothing reaches the provider.
TEST_F(RecordRoutesTest, DDNSNamesWithControlCharactersAreRefused) {
  std::string id = CreateDDNS("home", true);
  const std::string names[] = {std::string("evil\0x", 6), "evil\nx", "evil\u007f", "evil x"};
  for (const std::string& name : names) {
    SCOPED_TRACE(text::Quote(name));
    auto body = nlohmann::json({{"source_id", "wan"}, {"zone_id", "z1"}, {"record_name", name},
                                {"record_type", "A"}, {"enabled", true}});
    for (auto [method, path, sent] :
         {std::tuple{"POST", std::string("/api/v1/dns/records/ddns"), body.dump()},
          std::tuple{"PATCH", "/api/v1/dns/records/ddns/" + id, nlohmann::json({{"record_name", name}}).dump()}}) {
      auto w = Do(method, path, sent);
      ASSERT_EQ(w.status, 400) << method << " " << w.body;
      EXPECT_EQ(ErrorOf(w).first, "VALIDATION_ERROR");
      EXPECT_THAT(ErrorOf(w).second, ::testing::StartsWith("record name must not contain"));
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 1);
  ASSERT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 200);
  EXPECT_EQ(ProviderNames(), (std::set<std::string>{"home.example.com/A"}));
}

TEST_F(RecordRoutesTest, PathsAndMethods) {
  ExpectPathAnswers(
      {
          {"GET", "/api/v1/dns/records/ddns/", 400, ""},
          {"GET", "/api/v1/dns/records/ddns/a/b/c", 400, ""},
          {"GET", "/api/v1/dns/records/ddns//update", 400, ""},
          {"GET", "/api/v1/dns/records/ddns/a/other", 404, ""},
          {"GET", "/api/v1/dns/records/ddns/a/", 404, ""},
          {"GET", "/api/v1/dns/records/ddns/a/update", 405, "POST"},
          {"PUT", "/api/v1/dns/records/ddns/a", 405, "GET, PATCH, DELETE"},
          {"PUT", "/api/v1/dns/records/ddns", 405, "GET, POST"},
          {"GET", "/api/v1/dns/records/nodes/", 404, ""},
          {"GET", "/api/v1/dns/records/nodes/a/b", 404, ""},
          {"PUT", "/api/v1/dns/records/nodes/a", 405, "GET, PATCH, DELETE"},
          {"DELETE", "/api/v1/dns/records/nodes", 405, "GET, POST"},
      },
      "invalid DDNS record path");
}

TEST_F(RecordRoutesTest, MissingServicesAreUnavailable) {
  std::string id = CreateDDNS("home", true);
  services_.sources = nullptr;
  handler_.reset();
  EXPECT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 503);
  services_.ddns = nullptr;
  services_.publications = nullptr;
  handler_.reset();
  for (std::string path : {"/api/v1/dns/records/ddns", "/api/v1/dns/records/ddns/x",
                           "/api/v1/dns/records/nodes", "/api/v1/dns/records/nodes/x"}) {
    EXPECT_EQ(Do("PUT", path).status, 503) << path;
  }
}

TEST_F(RecordRoutesTest, ManualUpdate) {
  std::string off = CreateDDNS("off", false);
  auto w = Do("POST", "/api/v1/dns/records/ddns/" + off + "/update");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(ErrorOf(w).second, "DDNS record must be enabled before updating it");
  EXPECT_EQ(Do("POST", "/api/v1/dns/records/ddns/nope/update").status, 404);
  EXPECT_TRUE(sources_->synced.empty());

  std::string id = CreateDDNS("home", true);
  w = Do("POST", "/api/v1/dns/records/ddns/" + id + "/update");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["status"], "succeeded");
  EXPECT_EQ(j["created_count"], 1);
  EXPECT_EQ(sources_->synced, std::vector<std::string>{"wan"});
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  auto actions = AuditActions();
  EXPECT_EQ(actions.back(), "ddns_record.change:" + id);

  // A run that failed answers with the run's error, of its kind, and the
  // failure's cause; a refusal of kind conflict is a 409.
  std::string other = CreateDDNS("other", true);
  struct Failure {
    std::string_view kind;
    int status;
    std::string code;
  };
  const Failure failures[] = {{apperror::kPermanentProvider, 502, "PROVIDER_ERROR"},
                              {apperror::kConflict, 409, "CONFLICT"}};
  for (const auto& f : failures) {
    P1()->FailNext(fakeprovider::Op::kCreate, apperror::New(f.kind, "zone is locked at the provider"));
    w = Do("POST", "/api/v1/dns/records/ddns/" + other + "/update");
    EXPECT_EQ(w.status, f.status) << w.body;
    EXPECT_EQ(ErrorOf(w).first, f.code);
    EXPECT_NE(ErrorOf(w).second.find("zone is locked at the provider"), std::string::npos) << w.body;
  }

  // A failed synchronisation answers its error and runs nothing.
  sources_->fail = true;
  int64_t creates = P1()->CallCount(fakeprovider::Op::kCreate);
  w = Do("POST", "/api/v1/dns/records/ddns/" + other + "/update");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(P1()->CallCount(fakeprovider::Op::kCreate), creates);
}

// A change that happened is audited even when its client went away
// meanwhile: the event is written on a context of its own, not on the
// request's, which the server cancelled when the client left.
TEST_F(RecordRoutesTest, AChangeWhoseClientLeftIsAudited) {
  std::string id = CreateDDNS("home", true);
  auto [client, leave] = ctx::WithCancel(Bg());
  leave();
  Request r;
  r.context = client;
  r.request_id = std::string(32, 'b');
  H().server().RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& c) {
    EXPECT_FALSE(c.Done());
    EXPECT_TRUE(c.Deadline().has_value()) << "bounded by a deadline of its own";
    return a.DDNSRecordChange(c, id);
  });
  auto actions = AuditActions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "ddns_record.change:" + id);
}

// A manual update whose client leaves while the record is created at the
// provider: the run goes on to the end and the change is audited.
TEST_F(RecordRoutesTest, AManualUpdateOutlivesAClientThatLeaves) {
  std::string id = CreateDDNS("home", true);
  auto [client, leave] = ctx::WithCancel(Bg());
  fakeprovider::FakeProvider* fake = P1().get();
  fake->SetLatency(std::chrono::milliseconds(1));
  fake->SetSleeper([fake, leave = leave](const ctx::Context& c, timeutil::Duration) {
    if (fake->CallCount(fakeprovider::Op::kCreate) == 1) leave();
    return c.Err();
  });
  Response w = Do("POST", "/api/v1/dns/records/ddns/" + id + "/update", "", client);
  EXPECT_TRUE(client.Done());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["status"], "succeeded");
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs WHERE status = 'succeeded'"), 1);
  EXPECT_EQ(AuditActions().back(), "ddns_record.change:" + id);
}

TEST_F(RecordRoutesTest, ManualUpdateBlockedByAConflict) {
  std::string id = CreateDDNS("home", true);
  AddNode("n1", "home", "100.64.0.1", "");
  AddPublication("pub", "n1", "z1", "A");  // wants home.example.com A as well
  auto w = Do("POST", "/api/v1/dns/records/ddns/" + id + "/update");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(ErrorOf(w).second, "DDNS record update is blocked by a DNS conflict");
}

TEST_F(RecordRoutesTest, DeleteRemovesProviderRecordsFirst) {
  std::string id = CreateDDNS("home", true);
  ASSERT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 200);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);

  auto w = Do("DELETE", "/api/v1/dns/records/ddns/" + id);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"status", "deleted"}, {"id", id}}));
  EXPECT_TRUE(ProviderNames().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Do("DELETE", "/api/v1/dns/records/ddns/" + id).status, 404);
}

TEST_F(RecordRoutesTest, FailedCleanUpKeepsTheManagedRowForTheNextRun) {
  std::string id = CreateDDNS("home", true);
  ASSERT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 200);
  P1()->FailNext(fakeprovider::Op::kDelete, fakeprovider::TemporaryError("provider down token=abc123"));

  auto w = Do("DELETE", "/api/v1/dns/records/ddns/" + id);
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["status"], "deleted");
  ASSERT_TRUE(j.contains("cleanup_error"));
  EXPECT_NE(j["cleanup_error"].get<std::string>().find("provider down"), std::string::npos);
  EXPECT_EQ(j["cleanup_error"].get<std::string>().find("abc123"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'ddns_record.change' AND result = 'failed'"), 1);

  auto out = engine_->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.deleted_count, 1);
  EXPECT_TRUE(ProviderNames().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
}

TEST_F(RecordRoutesTest, Publications) {
  AddProviderRow("p2", "cloudflare");
  AddZoneRow("z2", "p2", "example.org");
  AddNode("n1", "alpha", "100.64.0.1", "fd7a::1");
  AddNode("n2", "beta", "100.64.0.2", "");
  auto create = [&](const std::string& node, const std::string& zone, bool enabled) {
    auto w = Do("POST", "/api/v1/dns/records/nodes",
                nlohmann::json({{"node_id", node}, {"zone_id", zone}, {"mode", "automatic"},
                                {"record_type", "auto"}, {"enabled", enabled}})
                    .dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return JSON(w).value("id", "");
  };
  std::string a1 = create("n1", "z1", true);
  std::string a2 = create("n1", "z2", false);
  std::string b1 = create("n2", "z1", true);

  auto ids = [&](const std::string& query) {
    std::set<std::string> out;
    auto list = JSON(Do("GET", "/api/v1/dns/records/nodes" + query));
    for (const auto& v : list["records"]) out.insert(v["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::set<std::string>{a1, a2, b1}));
  EXPECT_EQ(ids("?zone_id=z1"), (std::set<std::string>{a1, b1}));
  EXPECT_EQ(ids("?zone_id=z1&node_id=+n1+"), (std::set<std::string>{a1}));
  EXPECT_EQ(ids("?node_id=&zone_id=z2"), (std::set<std::string>{a2}));

  auto w = Do("PATCH", "/api/v1/dns/records/nodes/" + a1, R"({"record_type":"A"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["record_type"], "A");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/dns/records/nodes/" + a1))["record_type"], "A");

  // Publish, then delete: the provider record goes first.
  auto out = engine_->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ProviderNames(), (std::set<std::string>{"alpha.example.com/A", "beta.example.com/A"}));
  w = Do("DELETE", "/api/v1/dns/records/nodes/" + a1);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"status", "deleted"}, {"id", a1}}));
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"beta.example.com/A"});

  P1()->ResetCalls();
  EXPECT_EQ(Do("DELETE", "/api/v1/dns/records/nodes/missing").status, 404);
  EXPECT_EQ(P1()->Calls().size(), 0u);
  auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "node_publication.change:" + a1), 3);
}

TEST_F(RecordRoutesTest, SourceCleanUpRemovesEveryOwnersRecords) {
  AddNode("n1", "alpha", "100.64.0.1", "");
  AddPublication("pub", "n1", "z1", "A");
  std::string id = CreateDDNS("home", true);
  ASSERT_FALSE(engine_->Run(Bg()).err);
  ASSERT_EQ(ProviderNames().size(), 2u);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 2);

  // Without a step that deletes the source, only the records go.
  auto report = DeleteSourceWithRecords(H().server(), Bg(), "wan", nullptr);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->removed, 1);
  EXPECT_EQ(report->left_behind, 0);
  EXPECT_FALSE(report->first_error);
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"alpha.example.com/A"});

  P1()->FailAlways(fakeprovider::Op::kDelete, fakeprovider::TemporaryError());
  report = DeleteSourceWithRecords(H().server(), Bg(), "ts", nullptr);
  ASSERT_TRUE(report.has_value()) << report.error().Message();
  EXPECT_EQ(report->removed, 0);
  EXPECT_EQ(report->left_behind, 1);
  EXPECT_TRUE(report->first_error);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 1);
}

TEST_F(RecordRoutesTest, DeletingASourceRemovesItsRecordsAtTheProvider) {
  UseSourceManager();
  AddNode("n1", "alpha", "100.64.0.1", "");
  AddPublication("pub", "n1", "z1", "A");
  CreateDDNS("home", true);
  ASSERT_FALSE(engine_->Run(Bg()).err);
  ASSERT_EQ(ProviderNames(), (std::set<std::string>{"alpha.example.com/A", "home.example.com/A"}));

  auto w = Do("DELETE", "/api/v1/sources/ts");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"deleted", true}}));
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 0);

  // A removal that fails: the source still goes, its record's managed row
  // stays and the next run removes the record.
  P1()->FailAlways(fakeprovider::Op::kDelete, fakeprovider::TemporaryError("provider down"));
  w = Do("DELETE", "/api/v1/sources/wan");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["deleted"], true);
  EXPECT_EQ(j["records_left_behind"], 1);
  EXPECT_NE(j["cleanup_error"].get<std::string>().find("provider down"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'source.delete' AND result = 'failed'"), 1);

  P1()->FailAlways(fakeprovider::Op::kDelete, errs::Error());
  auto out = engine_->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(ProviderNames().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_EQ(Do("DELETE", "/api/v1/sources/wan").status, 404);
}

// --- deletes that meet a run ---

// What a delete removes: a DDNS record, a node publication, or the source
// of a DDNS record.
enum class Deleted { kDDNSRecord, kPublication, kSource };

std::string DeletedName(Deleted what) {
  switch (what) {
    case Deleted::kDDNSRecord:
      return "DDNSRecord";
    case Deleted::kPublication:
      return "Publication";
    case Deleted::kSource:
      return "Source";
  }
  return "";
}

void PrintTo(Deleted what, std::ostream* os) { *os << DeletedName(what); }

// Events of operations on several threads, in the order they happened.
class Timeline {
 public:
  void Add(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  // Waits until one of the events happened.
  void WaitForAny(const std::vector<std::string>& wanted) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const std::string& e) {
        return std::find(wanted.begin(), wanted.end(), e) != wanted.end();
      });
    });
  }
  // Waits until the event happened n times; false when that took longer
  // than a test ever should.
  bool WaitForCount(const std::string& event, int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return CountLocked(event) >= n; });
  }
  int64_t CountOf(const std::string& event) const {
    std::lock_guard lock(mu_);
    return CountLocked(event);
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  int64_t CountLocked(const std::string& event) const {
    return std::count(events_.begin(), events_.end(), event);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class OwnerDeleteTest : public RecordRoutesTest {
 protected:
  // An enabled owner that no run has published yet; answers the path that
  // deletes it.
  std::string MakeOwner(Deleted what) {
    switch (what) {
      case Deleted::kDDNSRecord:
        owner_ = {"ddns_record", CreateDDNS("home", true)};
        owner_record_ = "home.example.com/A";
        return "/api/v1/dns/records/ddns/" + owner_.id;
      case Deleted::kPublication: {
        AddNode("n1", "alpha", "100.64.0.1", "");
        owner_ = {"node_publication", CreatePublication("n1")};
        owner_record_ = "alpha.example.com/A";
        return "/api/v1/dns/records/nodes/" + owner_.id;
      }
      case Deleted::kSource:
        UseSourceManager();
        owner_ = {"ddns_record", CreateDDNS("home", true)};
        owner_record_ = "home.example.com/A";
        return "/api/v1/sources/wan";
    }
    return "";
  }
  // A publication of the node's address under its host name, made through
  // the route; answers its ID.
  std::string CreatePublication(const std::string& node) {
    auto w = Do("POST", "/api/v1/dns/records/nodes",
                nlohmann::json({{"node_id", node}, {"zone_id", "z1"}, {"mode", "automatic"},
                                {"record_type", "A"}, {"enabled", true}})
                    .dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return JSON(w).value("id", "");
  }
  nlohmann::json DeletedAnswer(Deleted what) const {
    if (what == Deleted::kSource) return {{"deleted", true}};
    return {{"status", "deleted"}, {"id", owner_.id}};
  }
  // The owner's own row (0 or 1).
  int64_t OwnerRows() const {
    return owner_.kind == "ddns_record" ? Count("SELECT COUNT(*) FROM ddns_records WHERE id = ?", {owner_.id})
                                        : Count("SELECT COUNT(*) FROM node_publications WHERE id = ?", {owner_.id});
  }
  int64_t OwnerManagedRows() const {
    return Count("SELECT COUNT(*) FROM managed_dns_records WHERE owner_kind = ? AND owner_id = ?",
                 {owner_.kind, owner_.id});
  }

  dnsrecord::OwnerRef owner_;
  // The owner's record at the provider, "name/type".
  std::string owner_record_;
};

class DeleteDuringARunTest : public OwnerDeleteTest, public ::testing::WithParamInterface<Deleted> {};

// A run is creating the owner's record at the provider when the delete
// comes: the delete waits for the run to end and then removes what the run
// made, so nothing stays published for the deleted owner.
TEST_P(DeleteDuringARunTest, WaitsForTheRunAndLeavesNothingPublished) {
  std::string path = MakeOwner(GetParam());
  H();
  Timeline timeline;
  engine_->SetRunOutcomeHandler(
      [&](const ctx::Context&, const reconcile::Result&, bool, int64_t) { timeline.Add("run ended"); });
  engine_->SetLockWaitHook([&] { timeline.Add("delete waits"); });
  reconcile::reconciletest::CallGate create(P1(), fakeprovider::Op::kCreate);
  std::thread run([&] { (void)engine_->Run(Bg()); });
  create.Reached();
  Response answer;
  std::thread remove([&] {
    answer = Do("DELETE", path);
    timeline.Add("delete answered");
  });
  timeline.WaitForAny({"delete waits", "delete answered"});
  create.Release();
  run.join();
  remove.join();

  EXPECT_THAT(timeline.Events(), ::testing::ElementsAre("delete waits", "run ended", "delete answered"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(JSON(answer), DeletedAnswer(GetParam()));
  EXPECT_EQ(OwnerRows(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_TRUE(ProviderNames().empty());
  EXPECT_EQ(P1()->CallCount(fakeprovider::Op::kCreate), 1);
  EXPECT_EQ(P1()->CallCount(fakeprovider::Op::kDelete), 1);
  // The record the run made went as a forced delete goes.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions WHERE action = 'delete' AND result = 'succeeded'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'dns.delete' AND result = 'succeeded'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Owners, DeleteDuringARunTest,
                         ::testing::Values(Deleted::kDDNSRecord, Deleted::kPublication, Deleted::kSource),
                         [](const auto& info) { return DeletedName(info.param); });

// When the client of a delete goes away (the server then cancels the
// request's context).
enum class Leaves { kBeforeTheDelete, kWhileItWaitsForARun, kDuringTheCleanUp };

void PrintTo(Leaves when, std::ostream* os) {
  switch (when) {
    case Leaves::kBeforeTheDelete:
      *os << "BeforeTheDelete";
      return;
    case Leaves::kWhileItWaitsForARun:
      *os << "WhileItWaitsForARun";
      return;
    case Leaves::kDuringTheCleanUp:
      *os << "DuringTheCleanUp";
      return;
  }
}

// "<owner>_<moment>", the name of a case of a delete by what it deletes and
// the moment something happens.
template <typename Moment>
std::string OwnerAndMomentName(const ::testing::TestParamInfo<std::tuple<Deleted, Moment>>& info) {
  return DeletedName(std::get<0>(info.param)) + "_" + ::testing::PrintToString(std::get<1>(info.param));
}

class DeleteWhoseClientLeavesTest : public OwnerDeleteTest,
                                    public ::testing::WithParamInterface<std::tuple<Deleted, Leaves>> {};

// A client gone before the deletion began (before its request came, or
// while it waited for a run) deletes nothing and is told so; one that goes
// once the clean-up began does not stop it.
TEST_P(DeleteWhoseClientLeavesTest, ChangesNothingBeforeTheDeletionBeganAndStopsNothingAfter) {
  auto [what, leaves] = GetParam();
  std::string path = MakeOwner(what);
  ASSERT_FALSE(engine_->Run(Bg()).err);
  ASSERT_EQ(OwnerManagedRows(), 1);
  H();
  auto [client, leave] = ctx::WithCancel(Bg());
  Response answer;
  switch (leaves) {
    case Leaves::kBeforeTheDelete:
      leave();
      answer = Do("DELETE", path, "", client);
      break;
    case Leaves::kWhileItWaitsForARun: {
      // A run holds the engine while it creates another record; the client
      // leaves as the delete begins to wait for it.
      CreateDDNS("other", true);
      engine_->SetLockWaitHook([leave = leave] { leave(); });
      reconcile::reconciletest::CallGate create(P1(), fakeprovider::Op::kCreate);
      std::thread run([&] { (void)engine_->Run(Bg()); });
      create.Reached();
      answer = Do("DELETE", path, "", client);
      create.Release();
      run.join();
      break;
    }
    case Leaves::kDuringTheCleanUp: {
      reconcile::reconciletest::CallGate remove(P1(), fakeprovider::Op::kDelete);
      std::thread request([&, c = client] { answer = Do("DELETE", path, "", c); });
      remove.Reached();
      leave();
      remove.Release();
      request.join();
      break;
    }
  }

  if (leaves == Leaves::kDuringTheCleanUp) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(JSON(answer), DeletedAnswer(what));
    EXPECT_EQ(OwnerRows(), 0);
    EXPECT_EQ(OwnerManagedRows(), 0);
    EXPECT_FALSE(ProviderNames().contains(owner_record_));
    return;
  }
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(ErrorOf(answer),
            std::make_pair(std::string("TEMPORARY_ERROR"),
                           std::string("nothing was deleted: the request ended before the deletion began: "
                                       "context canceled")));
  EXPECT_EQ(OwnerRows(), 1);
  EXPECT_EQ(OwnerManagedRows(), 1);
  EXPECT_TRUE(ProviderNames().contains(owner_record_));
  EXPECT_EQ(P1()->CallCount(fakeprovider::Op::kDelete), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, DeleteWhoseClientLeavesTest,
    ::testing::Combine(::testing::Values(Deleted::kDDNSRecord, Deleted::kPublication, Deleted::kSource),
                       ::testing::Values(Leaves::kBeforeTheDelete, Leaves::kWhileItWaitsForARun,
                                         Leaves::kDuringTheCleanUp)),
    OwnerAndMomentName<Leaves>);

// When the backend stops (the engine's lifetime ends) during a delete.
enum class Stops { kWhileItWaitsForARun, kDuringTheCleanUp, kAsTheProviderRemovesTheRecord };

void PrintTo(Stops when, std::ostream* os) {
  switch (when) {
    case Stops::kWhileItWaitsForARun:
      *os << "WhileItWaitsForARun";
      return;
    case Stops::kDuringTheCleanUp:
      *os << "DuringTheCleanUp";
      return;
    case Stops::kAsTheProviderRemovesTheRecord:
      *os << "AsTheProviderRemovesTheRecord";
      return;
  }
}

class DeleteWhenTheBackendStopsTest : public OwnerDeleteTest,
                                      public ::testing::WithParamInterface<std::tuple<Deleted, Stops>> {};

// A delete that the backend's stop meets either changes nothing and says
// so, or ends whole and says what is true: a record removed at the
// provider is reported removed, one that could not be removed keeps its
// managed row and is reported. Never a clean answer while the record stays
// published, never an owner gone whose rows were not read; after a restart
// and a run, nothing of a deleted owner stays published.
TEST_P(DeleteWhenTheBackendStopsTest, ChangesNothingOrEndsWholeAndSaysWhatIsTrue) {
  auto [what, stops] = GetParam();
  std::string path = MakeOwner(what);
  auto [lifetime, stop] = ctx::WithCancel(Bg());
  engine_->SetLifetime(lifetime);
  H();
  fakeprovider::FakeProvider* fake = P1().get();
  Response answer;
  switch (stops) {
    case Stops::kWhileItWaitsForARun: {
      // A run creates the owner's record; the backend stops as the delete
      // begins to wait for it, and the run ends.
      reconcile::reconciletest::CallGate create(P1(), fakeprovider::Op::kCreate);
      engine_->SetLockWaitHook([stop = stop, &create] {
        stop();
        create.Release();
      });
      std::thread run([&] { (void)engine_->Run(Bg()); });
      create.Reached();
      answer = Do("DELETE", path);
      run.join();
      engine_->SetLockWaitHook(nullptr);
      break;
    }
    case Stops::kDuringTheCleanUp: {
      ASSERT_FALSE(engine_->Run(Bg()).err);
      reconcile::reconciletest::CallGate remove(P1(), fakeprovider::Op::kDelete);
      std::thread request([&] { answer = Do("DELETE", path); });
      remove.Reached();
      stop();
      remove.Release();
      request.join();
      break;
    }
    case Stops::kAsTheProviderRemovesTheRecord:
      ASSERT_FALSE(engine_->Run(Bg()).err);
      fake->SetLatency(std::chrono::nanoseconds(1));
      fake->SetSleeper([stop = stop, fake](const ctx::Context& c, timeutil::Duration) {
        if (fake->Calls().back().op != fakeprovider::Op::kDelete) return c.Err();
        // The provider removes the record although the stop came meanwhile.
        stop();
        return errs::Error();
      });
      answer = Do("DELETE", path);
      fake->SetLatency(timeutil::Duration::zero());
      break;
  }

  switch (stops) {
    case Stops::kWhileItWaitsForARun:
      EXPECT_EQ(answer.status, 503) << answer.body;
      EXPECT_EQ(ErrorOf(answer), std::make_pair(std::string("TEMPORARY_ERROR"),
                                                std::string("nothing was deleted: reconcile engine is stopping")));
      EXPECT_EQ(OwnerRows(), 1);
      EXPECT_EQ(OwnerManagedRows(), 1);
      EXPECT_TRUE(ProviderNames().contains(owner_record_));
      EXPECT_EQ(fake->CallCount(fakeprovider::Op::kDelete), 0);
      break;
    case Stops::kDuringTheCleanUp: {
      ASSERT_EQ(answer.status, 200) << answer.body;
      auto j = JSON(answer);
      EXPECT_THAT(j.value("cleanup_error", ""), ::testing::HasSubstr("context canceled")) << answer.body;
      if (what == Deleted::kSource) {
        EXPECT_EQ(j.value("records_left_behind", 0), 1) << answer.body;
      }
      EXPECT_EQ(OwnerRows(), 0);
      EXPECT_EQ(OwnerManagedRows(), 1) << "kept for the next run";
      EXPECT_TRUE(ProviderNames().contains(owner_record_));
      break;
    }
    case Stops::kAsTheProviderRemovesTheRecord:
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(JSON(answer), DeletedAnswer(what));
      EXPECT_EQ(OwnerRows(), 0);
      EXPECT_EQ(OwnerManagedRows(), 0);
      EXPECT_FALSE(ProviderNames().contains(owner_record_));
      break;
  }

  // After a restart: a run, and the delete again where it changed nothing.
  engine_->SetLifetime(Bg());
  ASSERT_FALSE(engine_->Run(Bg()).err);
  if (OwnerRows() == 1) {
    auto again = Do("DELETE", path);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(JSON(again), DeletedAnswer(what));
  }
  EXPECT_EQ(OwnerRows(), 0);
  EXPECT_EQ(OwnerManagedRows(), 0);
  EXPECT_FALSE(ProviderNames().contains(owner_record_));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, DeleteWhenTheBackendStopsTest,
    ::testing::Combine(::testing::Values(Deleted::kDDNSRecord, Deleted::kPublication, Deleted::kSource),
                       ::testing::Values(Stops::kWhileItWaitsForARun, Stops::kDuringTheCleanUp,
                                         Stops::kAsTheProviderRemovesTheRecord)),
    OwnerAndMomentName<Stops>);

// What else a run writes to: a zone, or a provider account with its zones.
enum class Removed { kZone, kProvider };

class ZoneDeleteDuringARunTest : public RecordRoutesTest, public ::testing::WithParamInterface<Removed> {
 protected:
  std::string Path() const { return GetParam() == Removed::kZone ? "/api/v1/zones/z1" : "/api/v1/providers/p1"; }
};

// A run is creating a record in the zone when the zone (or its provider
// account) is deleted: the delete waits for the run, so the run ends as it
// would have alone (no row written for a zone gone under it), and the
// delete then removes the zone's rows and leaves the provider's records.
TEST_P(ZoneDeleteDuringARunTest, WaitsForTheRun) {
  CreateDDNS("home", true);
  H();
  Timeline timeline;
  reconcile::Outcome run_out;
  engine_->SetRunOutcomeHandler(
      [&](const ctx::Context&, const reconcile::Result&, bool, int64_t) { timeline.Add("run ended"); });
  engine_->SetLockWaitHook([&] { timeline.Add("delete waits"); });
  reconcile::reconciletest::CallGate create(P1(), fakeprovider::Op::kCreate);
  std::thread run([&] { run_out = engine_->Run(Bg()); });
  create.Reached();
  Response answer;
  std::thread remove([&] {
    answer = Do("DELETE", Path());
    timeline.Add("delete answered");
  });
  timeline.WaitForAny({"delete waits", "delete answered"});
  create.Release();
  run.join();
  remove.join();

  EXPECT_THAT(timeline.Events(), ::testing::ElementsAre("delete waits", "run ended", "delete answered"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(JSON(answer), nlohmann::json({{"deleted", true}}));
  EXPECT_FALSE(run_out.err) << run_out.err.Message();
  EXPECT_EQ(run_out.result.status, "succeeded");
  EXPECT_EQ(run_out.result.created_count, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"}) << "the provider's records stay";
}

// A client gone while the delete waits for a run deletes nothing.
TEST_P(ZoneDeleteDuringARunTest, AClientGoneWhileItWaitsDeletesNothing) {
  CreateDDNS("home", true);
  H();
  auto [client, leave] = ctx::WithCancel(Bg());
  engine_->SetLockWaitHook([leave = leave] { leave(); });
  reconcile::reconciletest::CallGate create(P1(), fakeprovider::Op::kCreate);
  std::thread run([&] { (void)engine_->Run(Bg()); });
  create.Reached();
  Response answer = Do("DELETE", Path(), "", client);
  create.Release();
  run.join();

  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(ErrorOf(answer),
            std::make_pair(std::string("TEMPORARY_ERROR"),
                           std::string("nothing was deleted: the request ended before the deletion began: "
                                       "context canceled")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
}

INSTANTIATE_TEST_SUITE_P(Removals, ZoneDeleteDuringARunTest, ::testing::Values(Removed::kZone, Removed::kProvider),
                         [](const auto& info) { return info.param == Removed::kZone ? "Zone" : "Provider"; });

// Clients that make and delete DDNS records and node publications while
// runs go on: once a delete answered, the provider never holds a record of
// its owner again (every provider call looks). Half the owners are
// published before their delete; the delete of the others comes as a run
// begins to create their record (each provider call takes 2 ms).
TEST_F(OwnerDeleteTest, ManyDeletesAmongRunsLeaveNothingForADeletedOwner) {
  constexpr int kClients = 4;
  constexpr int kRounds = 6;
  for (int t = 0; t < kClients; ++t) {
    AddNode("n" + std::to_string(t), "host" + std::to_string(t), "100.64.0." + std::to_string(t + 1), "");
  }
  H();
  Timeline creates;
  std::mutex deleted_mu;
  std::set<std::string> deleted;    // names whose owner's delete answered
  std::set<std::string> published;  // those of them seen at the provider since
  fakeprovider::FakeProvider* fake = P1().get();
  fake->SetLatency(std::chrono::milliseconds(2));
  fake->SetSleeper([&, fake](const ctx::Context& c, timeutil::Duration latency) {
    fakeprovider::Call call = fake->Calls().back();
    if (call.op == fakeprovider::Op::kCreate) creates.Add(call.record.name);
    std::vector<provider::Record> records = fake->Records("example.com");
    {
      std::lock_guard lock(deleted_mu);
      for (const auto& record : records) {
        if (deleted.contains(record.name)) published.insert(record.name);
      }
    }
    return c.SleepFor(std::chrono::duration_cast<ctx::Duration>(latency));
  });
  std::atomic<int> clients_left{kClients};
  std::vector<std::string> failures(kClients + 2);
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      while (clients_left.load() > 0) {
        reconcile::Outcome out = engine_->Run(Bg());
        if (out.err && failures[kClients + r].empty()) failures[kClients + r] = "run: " + out.err.Message();
      }
    });
  }
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& what) {
        if (failures[t].empty()) failures[t] = what;
      };
      for (int round = 0; round < kRounds; ++round) {
        bool ddns = round % 2 == 0;
        std::string label = ddns ? fmt::format("c{}r{}", t, round) : fmt::format("host{}", t);
        std::string name = label + ".example.com";
        int64_t created = creates.CountOf(name);
        {
          std::lock_guard lock(deleted_mu);
          deleted.erase(name);  // a publication of the node again
        }
        std::string id = ddns ? CreateDDNS(label, true) : CreatePublication("n" + std::to_string(t));
        dnsrecord::OwnerRef owner{ddns ? "ddns_record" : "node_publication", id};
        if (round % 4 < 2) {
          reconcile::Outcome out = engine_->RunOwner(Bg(), owner);
          if (out.err) fail("publish " + id + ": " + out.err.Message());
        } else if (!creates.WaitForCount(name, created + 1)) {
          fail("no run created " + name);
        }
        auto [c, cancel] = ctx::WithCancel(Bg());
        std::string path = std::string(ddns ? "/api/v1/dns/records/ddns/" : "/api/v1/dns/records/nodes/") + id;
        Response w = Do("DELETE", path, "", c);
        if (w.status != 200 || JSON(w).contains("cleanup_error")) fail("delete " + id + ": " + w.body);
        {
          std::lock_guard lock(deleted_mu);
          deleted.insert(name);
        }
        if (Count("SELECT COUNT(*) FROM managed_dns_records WHERE owner_id = ?", {id}) != 0) {
          fail("a managed row stayed for " + name);
        }
      }
      --clients_left;
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_THAT(published, ::testing::IsEmpty()) << "published after their delete answered";
  EXPECT_EQ(fake->MaxConcurrentCalls(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_publications"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_TRUE(ProviderNames().empty());
}

// The free-zone guards in front of the bindings of a claimed free zone.
class FreeZoneGuardsTest : public hubtest::HubRoutesTest {
 protected:
  hubtest::InstanceOptions Options() const override { return {.real_adapters = true}; }

  void SetUp() override {
    HubRoutesTest::SetUp();
    api_.AddWanSourceWithSnapshot();
  }
  // Claims prefix with the hub's quota and policy; answers the zone ID.
  std::string Claim(const std::string& prefix, int64_t quota, const std::string& policy) {
    hub_.SetClaimDefaults(quota, policy);
    auto w = api_.Do("POST", "/api/v1/hub/claim", nlohmann::json{{"prefix", prefix}}.dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return api_.JSON(w)["provider"]["created_zone"]["id"];
  }
  Response CreateDDNS(const std::string& zone, const std::string& name, bool enabled) {
    return api_.Do("POST", "/api/v1/dns/records/ddns",
                   nlohmann::json({{"source_id", "wan"},
                                   {"zone_id", zone},
                                   {"record_name", name},
                                   {"record_type", "A"},
                                   {"enabled", enabled}})
                       .dump());
  }
};

TEST_F(FreeZoneGuardsTest, QuotaOfOneRefusesASecondEnabledRecord) {
  std::string zone = Claim("q", 1, "all");
  auto first = CreateDDNS(zone, "a", true);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string first_id = api_.JSON(first)["id"];

  auto refused = CreateDDNS(zone, "b", true);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(api_.ErrorOf(refused),
            std::make_pair(std::string("CONFLICT"),
                           std::string("已达到免费子域名 q.free.example.test 的解析记录数量上限（1 / 1 条），无法继续添加")));

  // Disabled bindings pass; enabling one runs the guard; the record itself
  // does not count against its own change.
  auto off = CreateDDNS(zone, "b", false);
  ASSERT_EQ(off.status, 201) << off.body;
  std::string off_id = api_.JSON(off)["id"];
  EXPECT_EQ(api_.Do("PATCH", "/api/v1/dns/records/ddns/" + off_id, R"({"enabled":true})").status, 409);
  EXPECT_EQ(api_.Do("PATCH", "/api/v1/dns/records/ddns/" + off_id, R"({"ttl":600})").status, 200);
  EXPECT_EQ(api_.Do("PATCH", "/api/v1/dns/records/ddns/" + first_id, R"({"ttl":600})").status, 200);

  // A run publishes the enabled record at the hub.
  auto out = api_.engine()->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.created_count, 1);
  auto lease = hub_.LeaseByFQDN("q.free.example.test");
  ASSERT_TRUE(lease.has_value());
  ASSERT_EQ(lease->records.size(), 1u);
  EXPECT_EQ(lease->records[0].label, "a");
  EXPECT_EQ(lease->records[0].value, "203.0.113.7");
}

TEST_F(FreeZoneGuardsTest, PolicyRefusesPublicAddressesInAPrivateZone) {
  std::string zone = Claim("p", 20, "private_tailscale");
  auto w = CreateDDNS(zone, "a", true);
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(api_.ErrorOf(w).second, "免费子域名 p.free.example.test 当前仅允许解析私网或 Tailscale 地址，不支持公网 DDNS");

  // A dual-stack device needs two records of a quota of one.
  std::string small = Claim("s", 1, "all");
  api_.AddNode("n1", "alpha", "100.64.0.1", "fd7a::1");
  auto pub = api_.Do("POST", "/api/v1/dns/records/nodes",
                     nlohmann::json({{"node_id", "n1"}, {"zone_id", small}, {"mode", "automatic"},
                                     {"record_type", "auto"}, {"enabled", true}})
                         .dump());
  EXPECT_EQ(pub.status, 409) << pub.body;
  pub = api_.Do("POST", "/api/v1/dns/records/nodes",
                nlohmann::json({{"node_id", "n1"}, {"zone_id", small}, {"mode", "automatic"},
                                {"record_type", "A"}, {"enabled", true}})
                    .dump());
  EXPECT_EQ(pub.status, 201) << pub.body;
}

}  // namespace
}  // namespace api
