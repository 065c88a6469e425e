/*
 * Runs the provider manager against a test database: accounts are created, listed, read and
 * updated, and their credentials rotated. Most tests call manager_ and then look past the returned
 * View at the stored rows, comparing the account's config, its credential_id and that credential's
 * plaintext. Refused calls are checked by kind and message, and often by row counts as well, so
 * that a refusal must also leave nothing behind. A test that needs a failing collaborator installs
 * it with SetZones or SetRandom before the call it examines. AddProvider, AddProviderRow and
 * SaveCredential set up states that the create calls refuse or cannot produce, such as a retired
 * type, a legacy config or a shared credential.
 */
#include "internal/provider/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/provider/service/fixture_test.h"
#include "internal/text/text.h"

namespace provider::service {
namespace {

using servicetest::Bg;
using servicetest::Envelope;
using servicetest::BrokenRandom;
using servicetest::ExpectKinded;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using AccountsTest = servicetest::ProviderServiceTest;

// A zone lister and creator whose insertion fails.
class FailingZones final : public ZoneLister, public ZoneCreator {
 public:
  // Listing succeeds with no zones, so the only failure this double can cause is the one from
  // CreateTx.
  errs::Result<std::vector<dnszone::Zone>> List(const ctx::Context&) const override {
    return std::vector<dnszone::Zone>{};
  }
  // Fails while the manager's transaction is in use. The kind and text are distinctive, so the
  // test can tell that this error, and not another, reaches the caller.
  errs::Status CreateTx(const ctx::Context&, database::Tx*, const dnszone::Zone&) const override {
    return std::unexpected(apperror::New(apperror::kConflict, "zone refused"));
  }
};

// Lists zones only.
class ListOnlyZones final : public ZoneLister {
 public:
  // The class does not implement ZoneCreator, so a manager holding it as a ZoneLister has to
  // notice at run time that it cannot create zones.
  errs::Result<std::vector<dnszone::Zone>> List(const ctx::Context&) const override {
    return std::vector<dnszone::Zone>{};
  }
};

TEST(ProviderServiceSetupTest, RefusesMissingDependencies) {
  servicetest::TestDB t;
  auto providers = std::make_shared<const repository::ProviderStore>(*repository::NewProviderStore(t.db()));
  credential::MasterKey key;
  key.fallback_bytes = credential::FallbackKeyFromLabel("x");
  std::shared_ptr<const credential::Store> credentials = *credential::NewStore(t.db(), key);
  auto factory = std::make_shared<fakeprovider::FakeFactory>();
  // One dependency is null per turn while the other two are real, so each null check is proven by
  // itself. All three give the same message.
  for (auto result : {NewManager(nullptr, credentials, providers), NewManager(factory, nullptr, providers),
                      NewManager(factory, credentials, nullptr)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "provider manager dependencies must not be nil");
  }
}

TEST(ProviderTypesTest, KeySecretAndDomainBoundTypes) {
  // The expectation follows the store's own type list: a type added there must count as key/secret
  // unless it is cloudflare.
  for (std::string_view type : repository::ProviderTypes()) {
    EXPECT_EQ(IsKeySecretType(type), type != "cloudflare") << type;
  }
  EXPECT_TRUE(IsDomainBoundType("kuzno"));
  EXPECT_TRUE(IsDomainBoundType("gomiri"));
  EXPECT_TRUE(IsDomainBoundType("drusel"));
  EXPECT_TRUE(IsDomainBoundType("tamrik_free"));
  EXPECT_FALSE(IsDomainBoundType("dnspod"));
  // Type names are matched exactly. Neither upper case nor a leading space is normalised away.
  EXPECT_FALSE(IsKeySecretType("Dnspod"));
  EXPECT_FALSE(IsKeySecretType(" dnspod"));
}

TEST_F(AccountsTest, CreateCloudflare) {
  // Each turn leaves one field blank and the other good. Spaces and tabs alone count as blank.
  for (auto input : {CreateCloudflareInput{.name = "  ", .api_token = "tok"},
                     CreateCloudflareInput{.name = "cf", .api_token = " \t"}}) {
    ExpectKinded(manager_->CreateCloudflare(Bg(), input).error(), apperror::kValidation,
                 "provider name and API token are required");
  }
  EXPECT_EQ(Count("credentials"), 0);

  auto v = manager_->CreateCloudflare(Bg(), {.name = " Main ", .api_token = " tok-123 ", .enabled = true});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(ident::IsID(v->id));
  // The ID is random, so the expected View borrows it from the result; the other fields are fixed.
  // Name and token were given with outer spaces, and the name comes back trimmed.
  EXPECT_EQ(*v, (View{v->id, "Main", "cloudflare", true, true, std::nullopt}));
  // ordered_json keeps insertion order, so this string pins the order of the keys too. It also
  // shows that created_zone is left out, not written as null, when there is no zone.
  EXPECT_EQ(nlohmann::ordered_json(*v).dump(),
            R"({"id":")" + v->id + R"(","name":"Main","type":"cloudflare","enabled":true,"credential_configured":true})");
  repository::DNSProvider row = Row(v->id);
  EXPECT_EQ(row.config, "{}");
  EXPECT_TRUE(ident::IsID(row.credential_id));
  EXPECT_NE(row.credential_id, row.id);
  // A Cloudflare credential has no access ID, and its envelope omits the key instead of storing an
  // empty one. The token is trimmed before it is stored.
  EXPECT_EQ(Plaintext(row.credential_id), R"({"version":1,"secret":"tok-123"})");
}

TEST_F(AccountsTest, CreateKeySecretChecksFieldsBeforeType) {
  struct Case {
    CreateKeySecretInput input;
    std::string_view message;
  };
  // The first row is wrong twice, with a blank ID and an unknown type, and gets the message about
  // fields: that pins the order of the checks. The later rows have all fields filled, so the type
  // decides. It is compared untrimmed and case-sensitively, and cloudflare is refused because it
  // is not a key/secret type.
  const Case cases[] = {
      {{.name = "a", .type = "nonsense", .id = "", .secret = "s"}, "provider name, ID, and secret are required"},
      {{.name = "", .type = "dnspod", .id = "i", .secret = "s"}, "provider name, ID, and secret are required"},
      {{.name = "a", .type = "dnspod", .id = "i", .secret = "  "}, "provider name, ID, and secret are required"},
      {{.name = "a", .type = "cloudflare", .id = "i", .secret = "s"}, "unsupported DNS provider type"},
      {{.name = "a", .type = " dnspod", .id = "i", .secret = "s"}, "unsupported DNS provider type"},
      {{.name = "a", .type = "DNSPOD", .id = "i", .secret = "s"}, "unsupported DNS provider type"},
      {{.name = "a", .type = "nonsense", .id = "i", .secret = "s"}, "unsupported DNS provider type"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.input.type + "/" + tc.input.id);
    ExpectKinded(manager_->CreateKeySecret(Bg(), tc.input).error(), apperror::kValidation, tc.message);
  }
  EXPECT_EQ(Count("dns_providers"), 0);
  EXPECT_EQ(Count("credentials"), 0);
}

TEST_F(AccountsTest, EveryKeySecretTypeCanBeCreated) {
  int n = 0;
  for (std::string_view type : repository::ProviderTypes()) {
    if (type == "cloudflare") continue;
    SCOPED_TRACE(type);
    // The name uses n before the increment and the input below uses it after. The first type gets
    // "acct-0", "Example1.com" and enabled false; the second gets "acct-1", "Example2.com" and
    // enabled true. Names must differ because the accounts all stay in the table.
    const std::string name = "acct-" + std::to_string(n++);
    auto v = manager_->CreateKeySecret(Bg(), {.name = name,
                                              .type = std::string(type),
                                              .id = " AK-1 ",
                                              .secret = " s3cret ",
                                              .domain = "Example" + std::to_string(n) + ".com",
                                              .record_prefix = "Home",
                                              .enabled = n % 2 == 0});
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->type, type);
    EXPECT_EQ(v->enabled, n % 2 == 0);
    EXPECT_TRUE(v->credential_configured);
    repository::DNSProvider row = Row(v->id);
    EXPECT_EQ(row.config, "{}");
    // Both parts of the pair were given with outer spaces and are stored trimmed.
    EXPECT_EQ(Plaintext(row.credential_id), R"({"version":1,"access_id":"AK-1","secret":"s3cret"})");
    // Counted in the table itself, so a zone written without being reported in the View would
    // still show up.
    const int64_t zones = t_.Count("SELECT COUNT(*) FROM dns_zones WHERE provider_id = ?", {v->id});
    if (IsDomainBoundType(type)) {
      ASSERT_TRUE(v->created_zone.has_value());
      EXPECT_EQ(zones, 1);
    } else {
      // Domain and prefix are ignored.
      EXPECT_FALSE(v->created_zone.has_value());
      EXPECT_EQ(zones, 0);
      EXPECT_THAT(nlohmann::json(*v).dump(), ::testing::Not(HasSubstr("created_zone")));
    }
  }
  // Each type but cloudflare adds one account and one credential, so a new key/secret type in
  // ProviderTypes means raising both numbers.
  EXPECT_EQ(Count("dns_providers"), 13);
  EXPECT_EQ(Count("credentials"), 13);
}

TEST_F(AccountsTest, DomainBoundTypesCreateTheirZoneInTheSameTransaction) {
  // The domain is a single space, so it must be trimmed before the check for a missing one.
  for (std::string_view type : {"kuzno", "gomiri", "drusel", "tamrik_free"}) {
    SCOPED_TRACE(type);
    ExpectKinded(
        manager_->CreateKeySecret(Bg(), {.name = "x", .type = std::string(type), .id = "i", .secret = "s", .domain = " "})
            .error(),
        apperror::kValidation, "provider domain is required");
  }
  EXPECT_EQ(Count("dns_providers"), 0);
  EXPECT_EQ(Count("credentials"), 0);

  // The zone fields are normalised on the way in: " Example.COM. " becomes "example.com" and
  // "Home.Lab." becomes "home.lab", with spaces and the final dot dropped and letters lowered. The
  // account is created disabled to show that the zone does not inherit the flag.
  auto v = manager_->CreateKeySecret(Bg(), {.name = "reg",
                                            .type = "kuzno",
                                            .id = "inst",
                                            .secret = "key",
                                            .domain = " Example.COM. ",
                                            .record_prefix = "Home.Lab.",
                                            .enabled = false});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_TRUE(v->created_zone.has_value());
  const ZoneView& zone = *v->created_zone;
  EXPECT_TRUE(ident::IsID(zone.id));
  // Enabled whatever the account's flag.
  EXPECT_EQ(zone, (ZoneView{zone.id, v->id, "example.com", "home.lab", 0, true}));
  // Read back through the zone store, to show that the zone was really committed and equals the
  // one reported in the View.
  auto stored = zone_store_->List(Bg());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0], (dnszone::Zone{zone.id, v->id, "example.com", "home.lab", 0, true}));
  nlohmann::ordered_json j = *v;
  EXPECT_EQ(j["created_zone"].dump(), R"({"id":")" + zone.id + R"(","provider_id":")" + v->id +
                                          R"(","name":"example.com","record_prefix":"home.lab","default_ttl":0,"enabled":true})");
  EXPECT_EQ(factory_->TotalBuilds(), 0);  // nothing is asked of the provider

  // A zone that breaks the rules is refused before anything is written.
  auto bad = manager_->CreateKeySecret(Bg(), {.name = "reg2", .type = "drusel", .id = "i", .secret = "s",
                                              .domain = "bad_name.com"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(apperror::KindOf(bad.error()), apperror::kValidation);
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid DNS zone name"));
  // The one account is "reg" from above; "reg2" was not added.
  EXPECT_EQ(Count("dns_providers"), 1);
}

TEST_F(AccountsTest, DomainBoundCreationWithoutZoneCreator) {
  // First no lister at all, then one that lists but cannot create. Both must end in the same
  // error.
  for (std::shared_ptr<const ZoneLister> zones :
       {std::shared_ptr<const ZoneLister>(), std::shared_ptr<const ZoneLister>(std::make_shared<ListOnlyZones>())}) {
    // Replaces the lister on a live manager. The list-only one is still installed after the loop,
    // when the dnspod account is created.
    manager_->SetZones(zones);
    auto v = manager_->CreateKeySecret(Bg(), {.name = "r", .type = "gomiri", .id = "i", .secret = "s",
                                              .domain = "example.com"});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "DNS zone store is not configured");
    // The request is valid and the set-up is incomplete, so the kind is internal and not
    // validation.
    EXPECT_EQ(apperror::KindOf(v.error()), apperror::kInternal);
  }
  // Other types need no zone creator.
  EXPECT_TRUE(manager_->CreateKeySecret(Bg(), {.name = "d", .type = "dnspod", .id = "i", .secret = "s"}).has_value());
}

TEST_F(AccountsTest, FailedCreationLeavesNothingBehind) {
  // The zone is written on the same transaction as the account, so its refusal has to undo the
  // account and credential rows, whichever of them were already written.
  manager_->SetZones(std::make_shared<FailingZones>());
  auto v = manager_->CreateKeySecret(Bg(), {.name = "r", .type = "tamrik_free", .id = "i", .secret = "s",
                                            .domain = "free.example.com", .enabled = true});
  ASSERT_FALSE(v.has_value());
  ExpectKinded(v.error(), apperror::kConflict, "zone refused");
  EXPECT_EQ(Count("dns_providers"), 0);
  EXPECT_EQ(Count("credentials"), 0);

  // A duplicate name is refused by the store and takes its credential with it.
  ASSERT_TRUE(manager_->CreateCloudflare(Bg(), {.name = "same", .api_token = "t"}).has_value());
  auto dup = manager_->CreateKeySecret(Bg(), {.name = "same", .type = "porkbun", .id = "i", .secret = "s"});
  ASSERT_FALSE(dup.has_value());
  // The store's conflict keeps its kind although the manager puts its own prefix before the
  // message.
  EXPECT_EQ(apperror::KindOf(dup.error()), apperror::kConflict);
  EXPECT_THAT(dup.error().Message(), HasSubstr("create DNS provider: "));
  EXPECT_EQ(Count("dns_providers"), 1);
  // Only the credential of the first account remains. A count of two would mean that the refused
  // account's secret was stored without an owner.
  EXPECT_EQ(Count("credentials"), 1);
}

TEST_F(AccountsTest, BrokenRandomSourceStoresNothing) {
  // IDs are drawn from this source, so creation fails before there is a key to store a row under.
  manager_->SetRandom(std::make_shared<BrokenRandom>());
  auto cf = manager_->CreateCloudflare(Bg(), {.name = "cf", .api_token = "t"});
  ASSERT_FALSE(cf.has_value());
  // The prefix names the step that failed and the cause stays in the text after it.
  EXPECT_THAT(cf.error().Message(), ::testing::StartsWith("create DNS provider ID: "));
  EXPECT_THAT(cf.error().Message(), HasSubstr("entropy exhausted"));
  EXPECT_EQ(apperror::KindOf(cf.error()), apperror::kInternal);
  EXPECT_EQ(Count("dns_providers"), 0);
}

TEST_F(AccountsTest, ListAndGet) {
  // The rows go in as beta, alpha, gamma with IDs p2, p1, p0. The expected order below matches
  // neither insertion nor ID, only the name. The empty credential ID of p2 is what makes
  // credential_configured false.
  AddProviderRow("p2", "beta", "dnspod", "", "{}", false);
  AddProvider("p1", "alpha", "porkbun", Envelope("a", "b"));
  AddProvider("p0", "gamma", "cloudflare", Envelope("", "t"));
  auto list = manager_->List(Bg());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_THAT(*list, ElementsAre(View{"p1", "alpha", "porkbun", true, true, std::nullopt},
                                 View{"p2", "beta", "dnspod", false, false, std::nullopt},
                                 View{"p0", "gamma", "cloudflare", true, true, std::nullopt}));
  EXPECT_EQ(*manager_->Get(Bg(), "p2"), (View{"p2", "beta", "dnspod", false, false, std::nullopt}));
  ExpectKinded(manager_->Get(Bg(), "nope").error(), apperror::kNotFound, "DNS provider not found");
}

TEST_F(AccountsTest, UpdateDispatchesByStoredType) {
  AddProvider("cf", "cf", "cloudflare", Envelope("", "old-token"));
  AddProvider("ks", "ks", "huawei", Envelope("AK", "SK"));
  AddProvider("odd", "odd", "retired-type", Envelope("", "x"));
  const std::optional<std::string> none;
  ExpectKinded(manager_->Update(Bg(), "cf", none, none, none, std::nullopt).error(), apperror::kValidation,
               "provider update must include at least one field");
  ExpectKinded(manager_->Update(Bg(), "nope", "n", none, none, std::nullopt).error(), apperror::kNotFound,
               "DNS provider not found");
  // An empty string still counts as a given access ID: what matters is that the optional is set,
  // not what it holds. Passing it for a Cloudflare account is therefore an error and not a no-op.
  ExpectKinded(manager_->Update(Bg(), "cf", none, std::string(""), none, std::nullopt).error(), apperror::kValidation,
               "cloudflare providers do not take an access ID");
  // A stored type that no adapter handles cannot even be renamed, since the type decides which
  // update applies.
  ExpectKinded(manager_->Update(Bg(), "odd", "n", none, none, std::nullopt).error(), apperror::kConflict,
               "DNS provider adapter is not available");

  // The secret is a Cloudflare account's token.
  auto cf = manager_->Update(Bg(), "cf", none, none, std::string(" new-token "), false);
  ASSERT_TRUE(cf.has_value()) << cf.error().Message();
  EXPECT_FALSE(cf->enabled);
  // The token was given with outer spaces and is trimmed here just as on creation.
  EXPECT_EQ(Plaintext(Row("cf").credential_id), R"({"version":1,"secret":"new-token"})");

  // Only the access ID is given, so the secret must be taken over from the stored credential: AK
  // with SK becomes AK2 with SK.
  auto ks = manager_->Update(Bg(), "ks", std::string("renamed"), std::string("AK2"), none, std::nullopt);
  ASSERT_TRUE(ks.has_value()) << ks.error().Message();
  EXPECT_EQ(ks->name, "renamed");
  EXPECT_EQ(Plaintext(Row("ks").credential_id), R"({"version":1,"access_id":"AK2","secret":"SK"})");
}

TEST_F(AccountsTest, UpdateCloudflare) {
  AddProvider("cf", "cf", "cloudflare", Envelope("", "old"));
  AddProvider("ks", "ks", "alidns", Envelope("a", "b"));
  // An input with no field set is refused instead of being treated as a successful update that
  // changes nothing.
  ExpectKinded(manager_->UpdateCloudflare(Bg(), "cf", {}).error(), apperror::kValidation,
               "provider update must include at least one field");
  ExpectKinded(manager_->UpdateCloudflare(Bg(), "cf", {.api_token = " "}).error(), apperror::kValidation,
               "provider API token must not be empty");
  ExpectKinded(manager_->UpdateCloudflare(Bg(), "cf", {.name = " "}).error(), apperror::kValidation,
               "provider name must not be empty");
  // The input itself is valid but does not fit the stored account, hence a conflict and not a
  // validation error.
  ExpectKinded(manager_->UpdateCloudflare(Bg(), "ks", {.name = "x"}).error(), apperror::kConflict,
               "provider is not a cloudflare provider");
  ExpectKinded(manager_->UpdateCloudflare(Bg(), "nope", {.name = "x"}).error(), apperror::kNotFound,
               "DNS provider not found");

  // A name change keeps the credential.
  auto named = manager_->UpdateCloudflare(Bg(), "cf", {.name = " Main "});
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_EQ(named->name, "Main");
  // AddProvider stores its credential under "cred-" plus the account ID, so this value means that
  // no new credential was made.
  EXPECT_EQ(Row("cf").credential_id, "cred-cf");

  // A new token goes to a new credential; the old row is gone.
  auto rotated = manager_->UpdateCloudflare(Bg(), "cf", {.api_token = "new", .enabled = false});
  ASSERT_TRUE(rotated.has_value()) << rotated.error().Message();
  // The name was not given this time and stays "Main" from the update before.
  EXPECT_EQ(*rotated, (View{"cf", "Main", "cloudflare", false, true, std::nullopt}));
  repository::DNSProvider row = Row("cf");
  EXPECT_NE(row.credential_id, "cred-cf");
  EXPECT_EQ(Plaintext(row.credential_id), R"({"version":1,"secret":"new"})");
  EXPECT_FALSE(CredentialExists("cred-cf"));
  // The new credential of cf and the untouched one of ks.
  EXPECT_EQ(Count("credentials"), 2);

  // A credential that a source also uses stays.
  AddSourceUsing("src", row.credential_id);
  ASSERT_TRUE(manager_->UpdateCloudflare(Bg(), "cf", {.api_token = "newer"}).has_value());
  EXPECT_TRUE(CredentialExists(row.credential_id));
  // Rotation writes a new row and never overwrites the old one. The source sharing the old
  // credential therefore still finds the token it had.
  EXPECT_EQ(Plaintext(row.credential_id), R"({"version":1,"secret":"new"})");
}

TEST_F(AccountsTest, UpdateKeySecretMergesWithTheStoredCredential) {
  // One account and one update of it. The field stored is the credential's plaintext before the
  // update, config the account's configuration column, and rotated tells whether the account must
  // end up with a new credential row.
  struct Case {
    const char* name;
    std::string stored;
    std::string config;
    UpdateKeySecretInput input;
    bool rotated;
    std::string want;  // plaintext afterwards
  };
  // A new row is expected when an access ID or secret is given, even with unchanged values, or
  // when the account still has a legacy config. An envelope beats the config: AK with config ID
  // OLD stays AK. A bare secret has no access ID of its own, so SK with config ID AK becomes the
  // envelope of AK and SK.
  const Case cases[] = {
      {"name only, envelope", Envelope("AK", "SK"), "{}", {.name = "n"}, false, Envelope("AK", "SK")},
      {"enabled only, envelope", Envelope("AK", "SK"), "{}", {.enabled = false}, false, Envelope("AK", "SK")},
      {"name only, legacy config", Envelope("AK", "SK"), R"({"id":"OLD"})", {.name = "n"}, true, Envelope("AK", "SK")},
      {"name only, bare secret", "SK", R"({"id":"AK"})", {.name = "n"}, true, Envelope("AK", "SK")},
      {"secret only", Envelope("AK", "SK"), "{}", {.secret = " SK2 "}, true, Envelope("AK", "SK2")},
      {"access ID only", Envelope("AK", "SK"), "{}", {.id = " AK2 "}, true, Envelope("AK2", "SK")},
      {"both", Envelope("AK", "SK"), "{}", {.id = "AK2", .secret = "SK2"}, true, Envelope("AK2", "SK2")},
      {"same values", Envelope("AK", "SK"), "{}", {.id = "AK", .secret = "SK"}, true, Envelope("AK", "SK")},
      {"secret over bare secret", "SK", R"({"id":"AK"})", {.secret = "SK2"}, true, Envelope("AK", "SK2")},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "p" + std::to_string(n++);
    AddProvider(id, id, "tencentcloud", tc.stored, tc.config);
    UpdateKeySecretInput input = tc.input;
    // The table is const, so the name is changed in a copy. Accounts of earlier cases stay in the
    // database, and "n" becomes "n-p0", "n-p2" and so on to avoid a conflict.
    if (input.name) *input.name += "-" + id;  // names are unique
    auto v = manager_->UpdateKeySecret(Bg(), id, input);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_TRUE(v->credential_configured);
    // AddProvider was given the ID as the name too, so an update without a name must leave the ID
    // there.
    EXPECT_EQ(v->name, input.name.value_or(id));
    EXPECT_EQ(v->enabled, tc.input.enabled.value_or(true));
    repository::DNSProvider row = Row(id);
    // Any successful update clears the legacy config, since the access ID then lives in the
    // envelope.
    EXPECT_EQ(row.config, "{}");
    EXPECT_EQ(row.credential_id != "cred-" + id, tc.rotated);
    // The old row disappears exactly when a new one replaces it; nothing else uses it here.
    EXPECT_EQ(CredentialExists("cred-" + id), !tc.rotated);
    EXPECT_EQ(Plaintext(row.credential_id), tc.want);
  }
}

TEST_F(AccountsTest, UpdateKeySecretRefusals) {
  AddProvider("ks", "ks", "godaddy", Envelope("AK", "SK"));
  AddProvider("cf", "cf", "cloudflare", Envelope("", "t"));
  // This version is not supported. Even a change of name fails on it, because the update has to
  // read the stored credential first.
  AddProvider("v2", "v2", "baidu", R"({"version":2,"secret":"x"})");
  struct Case {
    const char* id;
    UpdateKeySecretInput input;
    std::string_view kind;
    std::string message;
  };
  // A blank secret has a message of its own, while a blank access ID gets the one for an
  // incomplete pair. A set but empty name is refused, unlike a name that is not given.
  const Case cases[] = {
      {"ks", {}, apperror::kValidation, "provider update must include at least one field"},
      {"ks", {.secret = " "}, apperror::kValidation, "provider secret must not be empty"},
      {"ks", {.id = "  "}, apperror::kValidation, "provider access ID and secret must not be empty"},
      {"ks", {.name = ""}, apperror::kValidation, "provider name must not be empty"},
      {"cf", {.name = "x"}, apperror::kConflict, "provider is not a key/secret provider"},
      {"nope", {.name = "x"}, apperror::kNotFound, "DNS provider not found"},
      {"v2", {.name = "x"}, apperror::kValidation, "unsupported provider credential version"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.message);
    ExpectKinded(manager_->UpdateKeySecret(Bg(), tc.id, tc.input).error(), tc.kind, tc.message);
  }
  // None of the refused updates may have touched the stored pair or the name.
  EXPECT_EQ(Plaintext("cred-ks"), Envelope("AK", "SK"));
  EXPECT_EQ(Row("ks").name, "ks");
}

// Display names are free text without control characters, on every way in.
TEST_F(AccountsTest, NamesWithControlCharactersAreRefused) {
  AddProvider("cf", "cf", "cloudflare", Envelope("", "t"));
  AddProvider("ks", "ks", "godaddy", Envelope("AK", "SK"));
  const std::string message = "provider name must not contain control characters";
  // The length 6 is needed for the second name: without it the string would end at the NUL and be
  // the valid name "Main". In "Main\r\n" the control characters come last, so trimming line ends
  // before the check would let it pass.
  const std::string names[] = {"Main\nAdmin", std::string("Main\0x", 6), "Main\t1", "Main\r\n", "\x1b[31mMain",
                               "Main\x7f"};
  // ASSERT_FALSE returns from this lambda only, so error() is not called on a result that holds a
  // value and the remaining calls still run.
  const auto expect_refused = [&](const errs::Result<View>& got) {
    ASSERT_FALSE(got.has_value()) << got->name;
    ExpectKinded(got.error(), apperror::kValidation, message);
  };
  for (const std::string& name : names) {
    // Quoted so that the control characters can be read in a failure message.
    SCOPED_TRACE(text::Quote(name));
    expect_refused(manager_->CreateCloudflare(Bg(), {.name = name, .api_token = "tok"}));
    expect_refused(manager_->CreateKeySecret(Bg(), {.name = name, .type = "dnspod", .id = "i", .secret = "s"}));
    expect_refused(manager_->UpdateCloudflare(Bg(), "cf", {.name = name}));
    expect_refused(manager_->UpdateKeySecret(Bg(), "ks", {.name = name}));
    expect_refused(manager_->Update(Bg(), "ks", name, std::nullopt, std::nullopt, std::nullopt));
  }
  // The two accounts from the set-up; no create call added a third.
  EXPECT_EQ(Count("dns_providers"), 2);
  EXPECT_EQ(Row("cf").name, "cf");
  EXPECT_EQ(Row("ks").name, "ks");
  // Other text, spaces and all, stays a valid name.
  auto named = manager_->UpdateKeySecret(Bg(), "ks", {.name = " Quorel 免费域名 (a.example) "});
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  // Only the outer spaces go. The check must not take single bytes from 0x80 up for control
  // characters: 免 is E5 85 8D in UTF-8, and 85 and 8D would be C1 controls if read one by one.
  EXPECT_EQ(named->name, "Quorel 免费域名 (a.example)");
}

TEST_F(AccountsTest, UpdateOfAProviderWithoutCredential) {
  // Neither account has a credential. For "bare" nothing is known, while "legacy" has an access ID
  // in its config and lacks only the secret.
  AddProviderRow("bare", "bare", "spaceship", "", "{}", false);
  AddProviderRow("legacy", "legacy", "spaceship", "", R"({"id":"AK"})", false);

  auto named = manager_->UpdateKeySecret(Bg(), "legacy", {.name = "renamed"});
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_FALSE(named->credential_configured);
  EXPECT_EQ(Row("legacy").config, "{}");
  // The rename above cleared the config and the access ID with it. The steps below need that ID,
  // so it is put back directly in the table.
  t_.Exec(R"(UPDATE dns_providers SET config = '{"id":"AK"}' WHERE id = 'legacy')");

  ExpectKinded(manager_->UpdateKeySecret(Bg(), "bare", {.enabled = true}).error(), apperror::kValidation,
               "enabled provider requires a credential");
  // No access ID is given and none is stored, so the secret alone does not make a pair.
  ExpectKinded(manager_->UpdateKeySecret(Bg(), "bare", {.secret = "SK"}).error(), apperror::kValidation,
               "provider access ID and secret must not be empty");
  // The reverse case: an access ID is given, but there is no stored secret to go with it.
  ExpectKinded(manager_->UpdateKeySecret(Bg(), "legacy", {.id = "AK2"}).error(), apperror::kValidation,
               "provider access ID and secret must not be empty");
  EXPECT_EQ(Count("credentials"), 0);

  // A secret with the legacy access ID gives the account its credential.
  auto v = manager_->UpdateKeySecret(Bg(), "legacy", {.secret = " SK ", .enabled = true});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Enabling works in the very update that brings the secret, so the rule that an enabled account
  // needs a credential is applied to the outcome and not to the old row.
  EXPECT_TRUE(v->enabled);
  EXPECT_TRUE(v->credential_configured);
  repository::DNSProvider row = Row("legacy");
  EXPECT_EQ(row.config, "{}");
  EXPECT_EQ(Plaintext(row.credential_id), Envelope("AK", "SK"));

  // Given access ID and secret work without legacy configuration.
  ASSERT_TRUE(manager_->UpdateKeySecret(Bg(), "bare", {.id = "ID", .secret = "S"}).has_value());
  EXPECT_EQ(Plaintext(Row("bare").credential_id), Envelope("ID", "S"));
}

TEST_F(AccountsTest, RotationKeepsACredentialThatOthersUse) {
  // Two accounts point at one credential row, which the create calls cannot produce because each
  // account they make gets its own.
  SaveCredential("shared", Envelope("AK", "SK"));
  AddProviderRow("a", "a", "porkbun", "shared");
  AddProviderRow("b", "b", "porkbun", "shared");
  // Account b still refers to the shared row, so rotating a must leave it in place.
  ASSERT_TRUE(manager_->UpdateKeySecret(Bg(), "a", {.secret = "SK2"}).has_value());
  EXPECT_TRUE(CredentialExists("shared"));
  EXPECT_EQ(Row("b").credential_id, "shared");
  // Now b was the last user, and its rotation removes the row.
  ASSERT_TRUE(manager_->UpdateKeySecret(Bg(), "b", {.secret = "SK3"}).has_value());
  EXPECT_FALSE(CredentialExists("shared"));
  // One new credential for each account.
  EXPECT_EQ(Count("credentials"), 2);
  // Neither keeping the shared row nor deleting it later is worth a log record.
  EXPECT_THAT(log_.Records(), IsEmpty());
}

}  // namespace
}  // namespace provider::service
