/*
 * Runs the manager's connection tests, deletions and credential migration against a real SQLite
 * database and fake adapters. Each test seeds rows through the fixture, calls one manager method,
 * and then checks the returned error, the remaining rows and the captured log. The connection
 * tests add two accounts, one whose adapter can test itself and one that needs a zone. The
 * migration tests also compare stored encrypted bytes, so a needless rewrite shows up even when
 * the plaintext is unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/provider/brontivo/brontivo.h"
#include "internal/provider/kuzno/kuzno.h"
#include "internal/provider/service/fixture_test.h"
#include "internal/provider/service/service.h"

namespace provider::service {
namespace {

using fakeprovider::Op;
using servicetest::Bg;
using servicetest::Envelope;
using servicetest::CaptureLog;
using servicetest::ExpectKinded;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using MaintenanceTest = servicetest::ProviderServiceTest;

// Keeps the order of the attributes. Matching the result with ElementsAre therefore also fails on
// an extra attribute, not just on an absent one.
std::vector<std::string> Keys(const logging::Record& record) {
  std::vector<std::string> keys;
  for (const auto& a : record.attrs) keys.push_back(a.key);
  return keys;
}

// The connection-test answer of the registrar adapter, which sends nothing.
errs::Error RegistrarTestAnswer() {
  // The error comes from the real adapter, so the tests exercise the manager's sentinel check on
  // what that adapter truly returns. The null last argument is enough because this call sends
  // nothing.
  auto adapter = kuzno::New("instance", "secret", nullptr);
  EXPECT_TRUE(adapter.has_value());
  auto st = (*adapter)->TestConnection(Bg());
  EXPECT_FALSE(st.has_value());
  return st.error();
}

// Offers account "d", whose connection test succeeds by default, and account "k", whose test
// always answers that it needs a zone. Both need a database row as well as a factory entry,
// because the manager reads the row before it asks for an adapter.
class ConnectionTest : public MaintenanceTest {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    AddProvider("k", "registrar", "kuzno", Envelope("instance", "secret"));
    AddProvider("d", "plain", "dnspod", Envelope("id", "token"));
    // The failure is permanent, not one-shot, because some tests call the manager several times.
    registrar_->FailAlways(Op::kTest, RegistrarTestAnswer());
    factory_->Add("k", registrar_);
    factory_->Add("d", plain_);
  }
  // Gives the zones passed to ListRecords, in call order, which shows which zone the fallback
  // chose.
  std::vector<std::string> ListedZones() const {
    std::vector<std::string> out;
    for (const auto& call : registrar_->Calls()) {
      if (call.op == Op::kList) out.push_back(call.zone);
    }
    return out;
  }

  std::shared_ptr<fakeprovider::FakeProvider> registrar_ = std::make_shared<fakeprovider::FakeProvider>();
  std::shared_ptr<fakeprovider::FakeProvider> plain_ = std::make_shared<fakeprovider::FakeProvider>();
};

TEST_F(ConnectionTest, AWorkingAccountIsLogged) {
  ASSERT_TRUE(manager_->Test(Bg(), "d").has_value());
  EXPECT_EQ(plain_->CallCount(Op::kTest), 1);
  // An adapter that can test itself must not cost an extra listing.
  EXPECT_EQ(plain_->CallCount(Op::kList), 0);
  auto started = log_.WithMessage("provider connection test started");
  auto succeeded = log_.WithMessage("provider connection test succeeded");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(started[0].level, logging::Level::kDebug);
  // The start line has no duration; only the closing line can carry one.
  EXPECT_THAT(Keys(started[0]), ElementsAre("provider_id", "provider_type", "operation"));
  EXPECT_EQ(CaptureLog::Attr(started[0], "provider_type"), "dnspod");
  EXPECT_EQ(CaptureLog::Attr(started[0], "operation"), "provider.test");
  EXPECT_EQ(succeeded[0].level, logging::Level::kDebug);
  EXPECT_THAT(Keys(succeeded[0]), ElementsAre("provider_id", "provider_type", "operation", "duration_ms"));
}

TEST_F(ConnectionTest, FailuresAreReturnedUnchangedAndLogged) {
  const errs::Error refused = apperror::New(apperror::kAuthorization, "invalid token");
  plain_->FailNext(Op::kTest, refused);
  auto st = manager_->Test(Bg(), "d");
  ASSERT_FALSE(st.has_value());
  // Equality with the injected error shows that the manager added no wrapping of its own.
  EXPECT_EQ(st.error(), refused);
  EXPECT_EQ(plain_->CallCount(Op::kList), 0);  // no zone listing for other failures

  const errs::Error disabled = apperror::New(apperror::kConflict, "DNS provider is disabled");
  // This failure comes from building the adapter, before any connection test, yet it must be
  // returned and logged in the same way.
  factory_->SetError("d", disabled);
  st = manager_->Test(Bg(), "d");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), disabled);

  auto failed = log_.WithMessage("provider connection test failed");
  // One line for the refused token and one for the disabled provider.
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& record : failed) {
    EXPECT_EQ(record.level, logging::Level::kError);
    EXPECT_THAT(Keys(record), ElementsAre("provider_id", "provider_type", "operation", "duration_ms", "error"));
  }
  EXPECT_THAT(CaptureLog::Attr(failed[1], "error"), HasSubstr("DNS provider is disabled"));
}

TEST_F(ConnectionTest, UnknownProviderWritesNoLogLine) {
  ExpectKinded(manager_->Test(Bg(), "nope").error(), apperror::kNotFound, "DNS provider not found");
  EXPECT_THAT(log_.Records(), IsEmpty());
  // The lookup fails first, so no adapter is built for an ID that does not exist.
  EXPECT_EQ(factory_->TotalBuilds(), 0);
}

TEST_F(ConnectionTest, ZoneBoundAdaptersListTheirFirstZone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> zones;  // name, enabled
    std::string listed;
  };
  // In the second case c.example is inserted before a.example, yet a.example is expected: the
  // choice follows the listing's order by name, not insertion order.
  const Case cases[] = {
      {"enabled zone preferred", {{"a.example", false}, {"b.example", true}, {"c.example", true}}, "b.example"},
      {"first by name when all disabled", {{"c.example", false}, {"a.example", false}}, "a.example"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the previous case's zones, which would otherwise compete for first place.
    t_.Exec("DELETE FROM dns_zones");
    // A zone of another provider sorts first and is never taken.
    t_.AddZone("other", "d", "0.example");
    for (const auto& [name, enabled] : tc.zones) t_.AddZone("z" + std::to_string(n++), "k", name, "", enabled);
    // Drops the recorded calls so that ListedZones reports this case alone. The permanent test
    // failure has to stay in force, or the fallback would not run.
    registrar_->ResetCalls();
    ASSERT_TRUE(manager_->Test(Bg(), "k").has_value());
    EXPECT_THAT(ListedZones(), ElementsAre(tc.listed));
  }

  // The listing's failure is the test's outcome.
  const errs::Error listing = apperror::New(apperror::kAuthorization, "signature mismatch");
  // The zones of the last case are still in place, so the fallback gets as far as listing
  // a.example and fails there.
  registrar_->FailNext(Op::kList, listing);
  auto st = manager_->Test(Bg(), "k");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), listing);
  // The two successful runs above wrote no failure line, so this one is the only one.
  EXPECT_EQ(log_.WithMessage("provider connection test failed").size(), 1u);
}

TEST_F(ConnectionTest, ZoneBoundAdapterWithoutZoneFails) {
  t_.AddZone("other", "d", "a.example");
  // The first pass has a lister, but the only zone belongs to "d". The second gives "k" a zone of
  // its own and removes the lister, so the zone cannot be found. Both must end in the same error.
  for (bool with_lister : {true, false}) {
    SCOPED_TRACE(with_lister);
    if (!with_lister) {
      t_.AddZone("kz", "k", "b.example");
      manager_->SetZones(nullptr);  // no lister: no zone
    }
    auto st = manager_->Test(Bg(), "k");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(apperror::KindOf(st.error()), apperror::kValidation);
    EXPECT_THAT(st.error().Message(), EndsWith("connection test requires a DNS zone"));
    // The validation error must still carry the sentinel, not merely its text.
    EXPECT_TRUE(errs::Is(st.error(), brontivo::ErrConnectionTestRequiresZone()));
  }
  // Neither pass may list a zone, in particular not the one of the other provider.
  EXPECT_THAT(ListedZones(), IsEmpty());
}

TEST_F(MaintenanceTest, DeletePreviewCountsWhatACascadeRemoves) {
  AddProvider("p", "p", "cloudflare", Envelope("", "t"));
  AddProvider("empty", "empty", "cloudflare", Envelope("", "u"));
  t_.AddZone("z1", "p", "example.com");
  t_.AddZone("z2", "p", "example.org");
  t_.AddZoneDependents("z1", "1");
  t_.AddZoneDependents("z2", "2");
  // A third DDNS record, on z2, makes that count differ from the others, so swapped fields would
  // be noticed.
  t_.Exec("INSERT INTO ddns_records VALUES ('dd-3', 'src', 'z2', 'b.example.com', 'A', 0, 1, NULL, 't', 't')");

  auto plan = manager_->DeletePreview(Bg(), "p");
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  // Two zones with one dependent of each kind give 2 everywhere, and the extra record raises DDNS
  // to 3.
  EXPECT_EQ(*plan, (repository::ProviderDeletePlan{2, 2, 3, 2, 2}));
  // Fixes the member names and their order in the JSON form; ordered_json keeps insertion order
  // where plain json would sort.
  EXPECT_EQ(nlohmann::ordered_json(*plan).dump(),
            R"({"zones":2,"node_publications":2,"ddns_records":3,"managed_records":2,"reconcile_actions":2})");
  // The preview does not check that the provider exists: an unknown ID gives the same all-zero
  // plan as a provider without zones.
  for (std::string_view id : {"empty", "nope"}) {
    EXPECT_EQ(*manager_->DeletePreview(Bg(), id), repository::ProviderDeletePlan{}) << id;
  }
  ExpectKinded(manager_->DeletePreview(Bg(), " ").error(), apperror::kValidation, "provider ID must not be empty");
}

TEST_F(MaintenanceTest, DeleteCascadeRemovesEverythingInOneTransaction) {
  AddProvider("p", "p", "porkbun", Envelope("a", "b"));
  // A second provider with its own zone, dependents and credential shows that the cascade stays
  // within "p".
  AddProvider("keep", "keep", "porkbun", Envelope("c", "d"));
  t_.AddZone("z1", "p", "example.com");
  t_.AddZone("z2", "keep", "example.org");
  t_.AddZoneDependents("z1", "1");
  t_.AddZoneDependents("z2", "2");

  // A blank ID is refused before the start line is logged, while an unknown one is refused after
  // it. The log count further down relies on that difference.
  ExpectKinded(manager_->DeleteCascade(Bg(), "").error(), apperror::kValidation, "provider ID must not be empty");
  ExpectKinded(manager_->DeleteCascade(Bg(), "nope").error(), apperror::kNotFound, "DNS provider not found");
  EXPECT_EQ(Count("dns_providers"), 2);

  ASSERT_TRUE(manager_->DeleteCascade(Bg(), "p").has_value());
  EXPECT_THAT(t_.Strings("SELECT id FROM dns_providers"), ElementsAre("keep"));
  EXPECT_THAT(t_.Strings("SELECT id FROM dns_zones"), ElementsAre("z2"));
  // Every dependent table must have lost the rows of z1 and kept the single row of z2.
  for (std::string_view table : {"node_publications", "ddns_records", "managed_dns_records", "reconcile_actions"}) {
    EXPECT_THAT(t_.Strings(fmt::format("SELECT zone_id FROM {}", table)), ElementsAre("z2")) << table;
  }
  EXPECT_FALSE(CredentialExists("cred-p"));
  EXPECT_TRUE(CredentialExists("cred-keep"));
  EXPECT_EQ(factory_->TotalBuilds(), 0);  // the provider is not contacted

  auto started = log_.WithMessage("provider cascade delete started");
  ASSERT_EQ(started.size(), 2u);  // the unknown ID and "p"
  EXPECT_THAT(Keys(started[1]), ElementsAre("provider_id", "operation"));
  EXPECT_EQ(CaptureLog::Attr(started[1], "operation"), "provider.cascade_delete");
}

TEST_F(MaintenanceTest, DeletionKeepsACredentialThatASourceUses) {
  AddProvider("p", "p", "cloudflare", Envelope("", "t"));
  AddProvider("q", "q", "cloudflare", Envelope("", "u"));
  // Each credential now has a source as a second user, which must keep it alive on both deletion
  // paths.
  AddSourceUsing("src", "cred-p");
  AddSourceUsing("src2", "cred-q");
  ASSERT_TRUE(manager_->DeleteCascade(Bg(), "p").has_value());
  ASSERT_TRUE(manager_->Delete(Bg(), "q").has_value());
  EXPECT_EQ(Count("dns_providers"), 0);
  EXPECT_TRUE(CredentialExists("cred-p"));
  EXPECT_TRUE(CredentialExists("cred-q"));
}

TEST_F(MaintenanceTest, PlainDeleteIsRefusedWhileZonesReferToTheProvider) {
  AddProvider("p", "p", "cloudflare", Envelope("", "t"));
  AddProvider("free", "free", "cloudflare", Envelope("", "u"));
  t_.AddZone("z1", "p", "example.com");
  // One zone is enough to block a plain delete, and the message gives the count.
  ExpectKinded(manager_->Delete(Bg(), "p").error(), apperror::kConflict,
               "DNS provider is still referenced by 1 DNS zone(s)");
  EXPECT_EQ(Count("dns_providers"), 2);
  // The refusal must leave the credential too, or the surviving provider could no longer log in.
  EXPECT_TRUE(CredentialExists("cred-p"));
  ExpectKinded(manager_->Delete(Bg(), "\t").error(), apperror::kValidation, "provider ID must not be empty");
  ExpectKinded(manager_->Delete(Bg(), "nope").error(), apperror::kNotFound, "DNS provider not found");

  ASSERT_TRUE(manager_->Delete(Bg(), "free").has_value());
  EXPECT_THAT(t_.Strings("SELECT id FROM dns_providers"), ElementsAre("p"));
  EXPECT_FALSE(CredentialExists("cred-free"));
}

TEST_F(MaintenanceTest, MigrateCredentialsWritesEnvelopesOnce) {
  // The rows cover a bare secret with and without a configured access ID, envelopes that lack,
  // duplicate or already hold the ID, and four that cannot or need not migrate. The name prefixes
  // a to i fix the order in which they are listed.
  AddProvider("bare", "a-bare", "alidns", "SK", R"({"id":"AK"})");
  AddProvider("cf", "b-cf", "cloudflare", "token");
  AddProvider("noaccess", "c-noaccess", "huawei", Envelope("", "SK"), R"({"id":"AK"})");
  AddProvider("both", "d-both", "huawei", Envelope("AK1", "SK"), R"({"id":"AK0"})");
  AddProvider("done", "e-done", "porkbun", Envelope("AK", "SK"));
  AddProvider("v2", "f-v2", "porkbun", R"({"version":2,"secret":"SK"})", R"({"id":"AK"})");
  t_.AddCredential("sealed-elsewhere");  // a blob no key opens
  AddProviderRow("sealed", "g-sealed", "dnspod", "sealed-elsewhere", R"({"id":"AK"})");
  // With foreign keys on, a row naming a credential that does not exist could not be inserted.
  // They are switched back on before the migration runs.
  t_.Exec("PRAGMA foreign_keys = OFF");
  AddProviderRow("ghost", "h-ghost", "dnspod", "missing-credential", R"({"id":"AK"})");
  t_.Exec("PRAGMA foreign_keys = ON");
  AddProviderRow("nocred", "i-nocred", "dnspod", "", R"({"id":"AK"})", false);
  const database::Bytes done_blob = Blob("cred-done");

  // The call succeeds although three providers below are skipped.
  ASSERT_TRUE(manager_->MigrateCredentials(Bg()).has_value());
  struct Want {
    const char* id;
    std::string plaintext;
  };
  const Want wants[] = {
      {"bare", Envelope("AK", "SK")},
      {"cf", Envelope("", "token")},
      {"noaccess", Envelope("AK", "SK")},
      {"both", Envelope("AK1", "SK")},
      {"done", Envelope("AK", "SK")},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.id);
    repository::DNSProvider row = Row(want.id);
    EXPECT_EQ(row.credential_id, "cred-" + std::string(want.id));  // migrated in place
    EXPECT_EQ(row.config, "{}");
    EXPECT_EQ(Plaintext(row.credential_id), want.plaintext);
  }
  // The early return for a finished envelope must come before any save.
  EXPECT_EQ(Blob("cred-done"), done_blob);  // not written at all
  // A provider that fails keeps both its configuration and its credential, so no access ID is
  // lost.
  EXPECT_EQ(Row("v2").config, R"({"id":"AK"})");
  EXPECT_EQ(Plaintext("cred-v2"), R"({"version":2,"secret":"SK"})");
  EXPECT_EQ(Row("sealed").config, R"({"id":"AK"})");
  EXPECT_EQ(Row("nocred").config, R"({"id":"AK"})");
  // Six credentials from AddProvider plus the sealed one. None was shared, so the migration
  // created no new ID.
  EXPECT_EQ(Count("credentials"), 7);

  auto skipped = log_.WithMessage("skip corrupt provider credential during startup migration");
  // The provider without a credential is passed over silently and is not among these three.
  ASSERT_EQ(skipped.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& record : skipped) {
    EXPECT_EQ(record.level, logging::Level::kWarn);
    EXPECT_THAT(Keys(record), ElementsAre("provider_id", "error"));
    ids.push_back(CaptureLog::Attr(record, "provider_id"));
  }
  // Three different steps fail: decoding the envelope, opening the blob and finding the
  // credential.
  EXPECT_THAT(ids, ElementsAre("v2", "sealed", "ghost"));
  EXPECT_THAT(CaptureLog::Attr(skipped[0], "error"), HasSubstr("unsupported provider credential version"));
  EXPECT_THAT(CaptureLog::Attr(skipped[1], "error"), HasSubstr("load provider credential: "));
  EXPECT_THAT(CaptureLog::Attr(skipped[2], "error"), HasSubstr("credential not found"));

  // A second run changes nothing.
  std::map<std::string, database::Bytes> blobs;
  // Takes a copy of every stored blob, including those the first run rewrote, to compare after the
  // second.
  for (const std::string& id : t_.Strings("SELECT id FROM credentials")) blobs[id] = Blob(id);
  ASSERT_TRUE(manager_->MigrateCredentials(Bg()).has_value());
  for (const auto& [id, blob] : blobs) EXPECT_EQ(Blob(id), blob) << id;
  // The three unusable providers are reported again on each run: 3 + 3 = 6.
  EXPECT_EQ(log_.WithMessage("skip corrupt provider credential during startup migration").size(), 6u);
}

TEST_F(MaintenanceTest, MigrationOfASharedCredentialLeavesItsOtherUsersAlone) {
  SaveCredential("shared", "SK");
  // Three users share one secret. Provider a sees 3 references and gets a new ID; b then sees 2,
  // itself and the source, and gets one too.
  AddProviderRow("a", "a", "godaddy", "shared", R"({"id":"KEY-A"})");
  AddProviderRow("b", "b", "godaddy", "shared", R"({"id":"KEY-B"})");
  AddSourceUsing("src", "shared");
  ASSERT_TRUE(manager_->MigrateCredentials(Bg()).has_value());
  EXPECT_EQ(Plaintext(Row("a").credential_id), Envelope("KEY-A", "SK"));
  EXPECT_EQ(Plaintext(Row("b").credential_id), Envelope("KEY-B", "SK"));
  EXPECT_NE(Row("a").credential_id, Row("b").credential_id);
  // The source expects the bare secret, so an envelope written here would break it.
  EXPECT_EQ(Plaintext("shared"), "SK");  // the source's secret stays as it was

  // Without the source the last user migrates in place.
  SaveCredential("pair", "SK2");
  // With two users, c sees 2 references and moves to a new ID, after which d sees only its own and
  // overwrites "pair" in place.
  AddProviderRow("c", "c", "godaddy", "pair", R"({"id":"KEY-C"})");
  AddProviderRow("d", "d", "godaddy", "pair", R"({"id":"KEY-D"})");
  ASSERT_TRUE(manager_->MigrateCredentials(Bg()).has_value());
  EXPECT_NE(Row("c").credential_id, "pair");
  EXPECT_EQ(Row("d").credential_id, "pair");
  EXPECT_EQ(Plaintext(Row("c").credential_id), Envelope("KEY-C", "SK2"));
  EXPECT_EQ(Plaintext("pair"), Envelope("KEY-D", "SK2"));
  // Sharing is an ordinary case, so none of the providers is reported as skipped.
  EXPECT_THAT(log_.Records(), IsEmpty());
}

TEST_F(MaintenanceTest, MigrationFailsOnlyWhenProvidersCannotBeListed) {
  // Renaming the table makes the listing query fail, the one error that MigrateCredentials passes
  // on to its caller.
  t_.Exec("ALTER TABLE dns_providers RENAME TO dns_providers_moved");
  auto st = manager_->MigrateCredentials(Bg());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("list DNS providers: "));
}

}  // namespace
}  // namespace provider::service
