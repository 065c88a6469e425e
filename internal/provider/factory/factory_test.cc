#include "internal/provider/factory/factory.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/database/database.h"
#include "internal/provider/brontivo/brontivo.h"
#include "internal/reconcile/reconciletest/reconciletest.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::factory {
namespace {

using fakehttp::Reply;

ctx::Context Bg() { return ctx::Context::Background(); }

using reconcile::reconciletest::CaptureLog;

// The records logged since the first `from` ones.
std::vector<logging::Record> Since(const CaptureLog& log, size_t from) {
  auto all = log.Records();
  return std::vector<logging::Record>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                      all.end());
}

// How one type is reached on the fake server and how its credentials show
// in the request.
struct TypeCase {
  std::string type;
  std::string base_path;  // appended to the server's address for the override
  std::string method;     // of the request the check sends
  std::string path;
  bool site = false;  // registrar site: its connection test needs a zone
  std::function<void(const fakehttp::Request&, const std::string& id, const std::string& secret)> check;
};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<TypeCase> TypeCases() {
  using R = const fakehttp::Request&;
  using S = const std::string&;
  auto site_check = [](R r, S id, S) { EXPECT_EQ(r.Query("AccessInstanceID"), id); };
  return {
      {"alidns", "/", "GET", "/", false, [](R r, S id, S) { EXPECT_EQ(r.Query("AccessKeyId"), id); }},
      {"baidu", "", "POST", "/v1/domain/resolve/list", false,
       [](R r, S id, S) { EXPECT_TRUE(r.Header("Authorization").starts_with("bce-auth-v1/" + id + "/")); }},
      {"cloudflare", "/client/v4", "GET", "/client/v4/zones", false,
       [](R r, S, S secret) { EXPECT_EQ(r.Header("Authorization"), "Bearer " + secret); }},
      {"cloudns", "/dns/", "POST", "/dns/get-zones.json", false,
       [](R r, S id, S secret) {
         EXPECT_EQ(r.body, "auth-id=" + id + "&auth-password=" + secret);
       }},
      {"dnspod", "", "POST", "/User.Detail", false,
       [](R r, S id, S secret) { EXPECT_TRUE(Contains(r.body, "login_token=" + id + "%2C" + secret)) << r.body; }},
      {"drusel", "/drusel", "GET", "/drusel/api/Dns/DescribeRecordIndex", true, site_check},
      {"godaddy", "", "GET", "/v1/domains", false,
       [](R r, S id, S secret) { EXPECT_EQ(r.Header("Authorization"), "sso-key " + id + ":" + secret); }},
      {"gomiri", "/gomiri", "GET", "/gomiri/api/Dns/DescribeRecordIndex", true, site_check},
      {"huawei", "", "GET", "/v2/zones", false,
       [](R r, S id, S) { EXPECT_TRUE(Contains(r.Header("Authorization"), "Access=" + id + ",")); }},
      {"kuzno", "/kuzno", "GET", "/kuzno/api/Dns/DescribeRecordIndex", true, site_check},
      {"porkbun", "/api/json/v3/dns", "POST", "/api/json/v3/ping", false,
       [](R r, S id, S secret) {
         EXPECT_EQ(r.body, R"({"apikey":")" + id + R"(","secretapikey":")" + secret + R"("})");
       }},
      {"spaceship", "/api/v1", "GET", "/api/v1/domains", false,
       [](R r, S id, S secret) {
         EXPECT_EQ(r.Header("X-API-Key"), id);
         EXPECT_EQ(r.Header("X-API-Secret"), secret);
       }},
      {"tamrik_free", "", "GET", "/v1/leases/current", false,
       [](R r, S, S secret) { EXPECT_EQ(r.Header("Authorization"), "Bearer " + secret); }},
      {"tencentcloud", "", "POST", "/", false,
       [](R r, S id, S) { EXPECT_TRUE(Contains(r.Header("Authorization"), "Credential=" + id + "/")); }},
  };
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-factory-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = database::Open(Bg(), (dir_ / "quorel.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto migrated = database::Migrate(Bg(), db_.get());
    ASSERT_TRUE(migrated) << migrated.error().Message();

    credential::MasterKey key;
    key.fallback_bytes = credential::FallbackKeyFromLabel("factory-test");
    key.bytes = key.fallback_bytes.Clone();
    auto credentials = credential::NewStore(db_, key);
    ASSERT_TRUE(credentials) << credentials.error().Message();
    credentials_ = *credentials;
    auto providers = repository::NewProviderStore(db_);
    ASSERT_TRUE(providers) << providers.error().Message();
    providers_ = std::make_shared<const repository::ProviderStore>(*providers);

    ASSERT_TRUE(server_.Start());
    Route();
    client_ = adaptertest::NewClient();
  }

  void TearDown() override {
    server_.Stop();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A successful reply for every request the adapters' connection tests
  // send.
  void Route() {
    server_.Handle("GET", "/", Reply::JSON(200, R"({"TotalCount":0,"DomainRecords":{"Record":[]}})"));
    server_.Handle("POST", "/v1/domain/resolve/list", Reply::JSON(200, R"({"totalCount":0,"result":[]})"));
    server_.Handle("GET", "/client/v4/zones", Reply::JSON(200, R"({"success":true,"result":[]})"));
    server_.Handle("POST", "/dns/get-zones.json", Reply::JSON(200, R"({"zone.test":{"name":"zone.test"}})"));
    server_.Handle("POST", "/User.Detail",
                   Reply::JSON(200, R"({"status":{"code":"1","message":"Action completed successful"}})"));
    server_.Handle("GET", "/v1/domains", Reply::JSON(200, "[]"));
    server_.Handle("GET", "/v2/zones", Reply::JSON(200, R"({"zones":[]})"));
    server_.Handle("POST", "/api/json/v3/ping", Reply::JSON(200, R"({"status":"SUCCESS"})"));
    server_.Handle("GET", "/api/v1/domains", Reply::JSON(200, R"({"items":[],"total":0})"));
    server_.Handle("POST", "/", Reply::JSON(200, R"({"Response":{"DomainList":[],"RequestId":"x"}})"));
    server_.Handle("GET", "/v1/leases/current", Reply::JSON(200, R"({"status":"active"})"));
  }

  std::shared_ptr<Factory> MakeFactory() {
    Options options;
    for (const TypeCase& c : TypeCases()) {
      if (c.type != "tamrik_free") options.base_urls[c.type] = server_.URL() + c.base_path;
    }
    auto f = New(credentials_, providers_, client_, std::move(options));
    EXPECT_TRUE(f) << f.error().Message();
    if (!f) return nullptr;
    (*f)->SetLogger(log_.Logger());
    return *f;
  }

  void SaveCredential(const std::string& id, std::string_view bytes) {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    auto saved = credentials_->SaveTx(Bg(), &*tx, id, bytes);
    ASSERT_TRUE(saved) << saved.error().Message();
    ASSERT_TRUE(tx->Commit(Bg()));
  }

  // A provider row through the store, with its credential.
  void AddProvider(const std::string& id, const std::string& type, std::string_view credential,
                   const std::string& config = "{}", bool enabled = true) {
    SaveCredential("cred-" + id, credential);
    repository::DNSProvider p;
    p.id = id;
    p.name = "name-" + id;
    p.type = type;
    p.credential_id = "cred-" + id;
    p.config = config;
    p.enabled = enabled;
    auto created = providers_->Create(Bg(), p);
    ASSERT_TRUE(created) << created.error().Message();
  }

  // A row the store would refuse, written directly.
  void InsertRaw(const std::string& id, const std::string& type, std::string_view credential,
                 const std::string& config, bool with_credential = true) {
    if (with_credential) SaveCredential("cred-" + id, credential);
    auto ignore = db_->Exec(Bg(), "PRAGMA ignore_check_constraints = ON");
    ASSERT_TRUE(ignore) << ignore.error().Message();
    database::Arg credential_id = with_credential ? database::Arg("cred-" + id) : database::Arg(std::nullopt);
    auto inserted = db_->Exec(Bg(),
                              "INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) "
                              "VALUES (?, ?, ?, ?, ?, 1)",
                              {id, "name-" + id, type, credential_id, config});
    ASSERT_TRUE(inserted) << inserted.error().Message();
    ASSERT_TRUE(db_->Exec(Bg(), "PRAGMA ignore_check_constraints = OFF"));
  }

  static std::string Envelope(std::string_view access_id, std::string_view secret) {
    auto encoded = EncodeCredentials(access_id, secret);
    EXPECT_TRUE(encoded);
    return encoded ? *encoded : std::string();
  }

  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<credential::Store> credentials_;
  std::shared_ptr<const repository::ProviderStore> providers_;
  fakehttp::Server server_;
  std::shared_ptr<httpclient::Client> client_;
  CaptureLog log_;
};

TEST_F(FactoryTest, NewRefusesMissingStores) {
  struct Case {
    std::shared_ptr<const credential::Store> credentials;
    std::shared_ptr<const repository::ProviderStore> providers;
  };
  for (const Case& c : {Case{nullptr, providers_}, Case{credentials_, nullptr}, Case{nullptr, nullptr}}) {
    auto f = New(c.credentials, c.providers, client_);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "provider factory dependencies must not be nil");
    EXPECT_EQ(errs::As<apperror::Error>(f.error()), nullptr);
  }
  // A missing client is replaced; building needs no network.
  auto f = New(credentials_, providers_, nullptr);
  ASSERT_TRUE(f) << f.error().Message();
  AddProvider("p1", "cloudflare", Envelope("", "token-1"));
  EXPECT_TRUE((*f)->Provider(Bg(), "p1"));
}

TEST_F(FactoryTest, CoversEveryStoredProviderType) {
  std::set<std::string_view> stored(repository::ProviderTypes().begin(), repository::ProviderTypes().end());
  std::set<std::string_view> built(Types().begin(), Types().end());
  EXPECT_EQ(built, stored);
  EXPECT_EQ(Types().size(), 14u);
}

// Every type is built from a stored row, once from a credential envelope
// and once from a legacy plain secret with the access ID in the
// configuration, and tested against the loopback server.
TEST_F(FactoryTest, EveryTypeBuildsAndTestsItsConnection) {
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  for (bool legacy : {false, true}) {
    for (const TypeCase& c : TypeCases()) {
      SCOPED_TRACE(c.type + (legacy ? " legacy" : " envelope"));
      const std::string id = c.type == "tamrik_free" ? server_.URL() : "id-" + c.type;
      const std::string secret = "secret-" + c.type + "-0123456789";
      const std::string row_id = c.type + (legacy ? "-legacy" : "-envelope");
      if (legacy) {
        // Cloudflare uses no access ID, so its configuration needs none.
        std::string config = c.type == "cloudflare" ? "{}" : R"({"id":")" + id + R"("})";
        AddProvider(row_id, c.type, secret, config);
      } else {
        // The envelope's access ID is ignored by Cloudflare.
        AddProvider(row_id, c.type, Envelope(c.type == "cloudflare" ? "ignored-id" : id, secret));
      }
      server_.ClearRequests();

      auto adapter = f->Provider(Bg(), row_id);
      ASSERT_TRUE(adapter) << adapter.error().Message();
      ASSERT_NE(*adapter, nullptr);
      auto tested = (*adapter)->TestConnection(Bg());
      if (c.site) {
        // The registrar can only be tested against a zone; it sends nothing.
        ASSERT_FALSE(tested);
        EXPECT_TRUE(errs::Is(tested.error(), brontivo::ErrConnectionTestRequiresZone()));
        EXPECT_EQ(apperror::KindOf(tested.error()), "validation");
        EXPECT_EQ(tested.error().Message(), "validation error: " + c.type + " connection test requires a DNS zone");
        EXPECT_EQ(server_.RequestCount(), 0u);
        // A listing reaches the site's endpoint with the stored access ID.
        (void)(*adapter)->ListRecords(Bg(), "zone.test");
      } else {
        EXPECT_TRUE(tested) << tested.error().Message();
      }
      auto sent = server_.RequestsFor(c.method, c.path);
      ASSERT_EQ(sent.size(), 1u) << server_.RequestCount();
      c.check(sent[0], id, secret);
    }
  }
}

TEST_F(FactoryTest, RefusedRows) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string provider_id;
    std::string kind;  // empty: no kind
    std::string text;  // the whole error text
    bool logged = true;
  };
  const std::vector<Case> cases = {
      {"no row", [] {}, "absent", "not_found", "not_found error: DNS provider not found", false},
      {"disabled with an intact credential",
       [&] { AddProvider("disabled", "porkbun", Envelope("k", "s"), "{}", false); }, "disabled", "conflict",
       "conflict error: DNS provider is not enabled"},
      {"enabled without credential", [&] { InsertRaw("no-cred", "porkbun", "", "{}", false); }, "no-cred",
       "conflict", "conflict error: DNS provider is not enabled"},
      {"type in another case", [&] { InsertRaw("upper", "Cloudflare", Envelope("", "t"), "{}"); }, "upper",
       "conflict", "conflict error: DNS provider adapter is not available"},
      {"unknown type", [&] { InsertRaw("route53", "route53", Envelope("k", "s"), "{}"); }, "route53", "conflict",
       "conflict error: DNS provider adapter is not available"},
      {"envelope of another version",
       [&] { AddProvider("v2", "porkbun", R"({"version":2,"access_id":"k","secret":"s"})"); }, "v2",
       "validation", "validation error: unsupported provider credential version"},
      {"envelope with a blank secret", [&] { AddProvider("blank", "porkbun", R"({"version":1,"secret":" \t"})"); },
       "blank", "validation", "validation error: provider credential secret is empty"},
      {"legacy configuration that is no object",
       [&] { InsertRaw("bad-config", "porkbun", "plain-secret", "[1]"); }, "bad-config", "validation",
       "validation error: invalid legacy DNS provider config"},
      {"legacy configuration id not text, cloudflare too",
       [&] { InsertRaw("bad-id", "cloudflare", "plain-token", R"({"id":5})"); }, "bad-id", "validation",
       "validation error: invalid legacy DNS provider config"},
      {"unreadable configuration before the type is looked at",
       [&] { InsertRaw("bad-both", "route53", "plain", "nope"); }, "bad-both", "validation",
       "validation error: invalid legacy DNS provider config"},
      {"access ID of blanks reaches the constructor",
       [&] { AddProvider("blanks", "porkbun", Envelope("   ", "s")); }, "blanks", "validation",
       "validation error: DNS provider \"name-blanks\": create porkbun provider: porkbun apikey and "
       "secretapikey must not be empty"},
      {"cloudflare legacy token of blanks is refused by the constructor",
       [&] { AddProvider("cf-blank", "cloudflare", "  "); }, "cf-blank", "validation",
       "validation error: DNS provider \"name-cf-blank\": create cloudflare provider: cloudflare API "
       "token must not be empty"},
      {"hub address that is no address",
       [&] { AddProvider("hub-bad", "tamrik_free", Envelope("ftp://hub.example", "lease")); }, "hub-bad",
       "validation",
       "validation error: DNS provider \"name-hub-bad\": create tamrik_free provider: invalid tamrik_free "
       "endpoint \"ftp://hub.example\""},
      {"hub address in clear over a network",
       [&] { AddProvider("hub-http", "tamrik_free", Envelope("http://hub.example", "lease")); }, "hub-http",
       "validation",
       "validation error: DNS provider \"name-hub-http\": create tamrik_free provider: tamrik_free "
       "endpoint \"http://hub.example\" must use https"},
  };
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const size_t logged_before = log_.Records().size();
    auto adapter = f->Provider(Bg(), c.provider_id);
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().Message(), c.text);
    EXPECT_EQ(apperror::KindOf(adapter.error()), c.kind.empty() ? "internal" : c.kind);
    if (c.kind.empty()) {
      EXPECT_EQ(errs::As<apperror::Error>(adapter.error()), nullptr);
    }
    auto records = Since(log_, logged_before);
    if (!c.logged) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "provider adapter requested");
    EXPECT_EQ(records[0].level, logging::Level::kDebug);
    EXPECT_EQ(records[1].message, "provider adapter creation failed");
    EXPECT_EQ(records[1].level, logging::Level::kError);
    EXPECT_EQ(CaptureLog::Attr(records[1], "provider_id"), c.provider_id);
    EXPECT_EQ(CaptureLog::Attr(records[1], "operation"), "provider.create");
    EXPECT_EQ(CaptureLog::Attr(records[1], "error"), c.text);
  }
}

TEST_F(FactoryTest, CredentialStoreFailuresPassThrough) {
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  AddProvider("sealed", "porkbun", Envelope("k", "s"));
  // A blob that no key opens.
  ASSERT_TRUE(db_->Exec(Bg(), "UPDATE credentials SET encrypted_secret = x'0001020304' WHERE id = 'cred-sealed'"));
  auto adapter = f->Provider(Bg(), "sealed");
  ASSERT_FALSE(adapter);
  EXPECT_TRUE(adapter.error().Message().starts_with("decrypt credential: ")) << adapter.error().Message();
  auto records = log_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "provider adapter creation failed");
}

TEST_F(FactoryTest, RowReadFailuresAreReturnedUnloggedAsTheStoreGivesThem) {
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  AddProvider("p", "porkbun", Envelope("k", "s"));
  auto [cancelled, cancel] = ctx::WithCancel(Bg());
  cancel();
  auto adapter = f->Provider(cancelled, "p");
  ASSERT_FALSE(adapter);
  EXPECT_TRUE(adapter.error().Message().starts_with("get DNS provider: ")) << adapter.error().Message();
  EXPECT_TRUE(log_.Records().empty());
}

TEST_F(FactoryTest, LegacySecretWithoutAccessIDNeedsOneExceptForCloudflare) {
  const std::map<std::string, std::string> requires_text = {
      {"alidns", "alidns provider requires an access key id"},
      {"baidu", "baidu provider requires an access key id"},
      {"cloudns", "cloudns provider requires an auth id"},
      {"dnspod", "dnspod provider requires an access id"},
      {"drusel", "drusel provider requires an access instance id"},
      {"godaddy", "godaddy provider requires a key id"},
      {"gomiri", "gomiri provider requires an access instance id"},
      {"huawei", "huawei provider requires an access key id"},
      {"kuzno", "kuzno provider requires an access instance id"},
      {"porkbun", "porkbun provider requires an api key id"},
      {"spaceship", "spaceship provider requires an api key"},
      {"tamrik_free", "tamrik_free provider requires a hub endpoint URL"},
      {"tencentcloud", "tencentcloud provider requires a secret id"},
  };
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  for (std::string_view type : Types()) {
    SCOPED_TRACE(type);
    const std::string t(type);
    AddProvider("noid-" + t, t, "plain-secret", "{}");
    auto adapter = f->Provider(Bg(), "noid-" + t);
    if (t == "cloudflare") {
      EXPECT_TRUE(adapter) << adapter.error().Message();
      continue;
    }
    ASSERT_FALSE(adapter);
    ASSERT_TRUE(requires_text.contains(t));
    EXPECT_EQ(apperror::KindOf(adapter.error()), "validation");
    EXPECT_EQ(adapter.error().Message(), "validation error: " + requires_text.at(t));
  }
}

TEST_F(FactoryTest, LegacySecretIsHandedOverByteForByte) {
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  AddProvider("spaced", "porkbun", "  spaced secret \t", R"({"id":" key "})");
  auto adapter = f->Provider(Bg(), "spaced");
  ASSERT_TRUE(adapter) << adapter.error().Message();
  ASSERT_TRUE((*adapter)->TestConnection(Bg()));
  auto sent = server_.RequestsFor("POST", "/api/json/v3/ping");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"apikey":" key ","secretapikey":"  spaced secret \t"})");
}

TEST_F(FactoryTest, EveryCallBuildsAFreshAdapterAndLogsIt) {
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  AddProvider("cf", "cloudflare", Envelope("", "very-secret-token"));
  auto first = f->Provider(Bg(), "cf");
  auto second = f->Provider(Bg(), "cf");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), second->get());

  auto records = log_.Records();
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < records.size(); i += 2) {
    EXPECT_EQ(records[i].message, "provider adapter requested");
    EXPECT_EQ(records[i + 1].message, "provider adapter created");
    for (const logging::Record& r : {records[i], records[i + 1]}) {
      EXPECT_EQ(r.level, logging::Level::kDebug);
      EXPECT_EQ(CaptureLog::Attr(r, "provider_id"), "cf");
      EXPECT_EQ(CaptureLog::Attr(r, "provider_type"), "cloudflare");
      EXPECT_EQ(CaptureLog::Attr(r, "operation"), "provider.create");
      EXPECT_EQ(r.attrs.size(), 3u);
      for (const logging::Attr& a : r.attrs) EXPECT_FALSE(Contains(a.value.String(), "very-secret"));
    }
  }

  // Without a logger nothing is written and nothing fails.
  auto quiet = New(credentials_, providers_, client_);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)->Provider(Bg(), "cf"));
}

TEST_F(FactoryTest, ConcurrentCallsEachGetTheirOwnAdapter) {
  auto f = MakeFactory();
  ASSERT_TRUE(f);
  AddProvider("shared", "porkbun", Envelope("key", "secret"));
  std::vector<std::thread> workers;
  std::mutex mu;
  std::set<const ::provider::Provider*> seen;
  std::vector<std::shared_ptr<::provider::Provider>> keep;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto adapter = f->Provider(Bg(), "shared");
        std::lock_guard lock(mu);
        EXPECT_TRUE(adapter);
        if (adapter) {
          seen.insert(adapter->get());
          keep.push_back(*adapter);
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace provider::factory
