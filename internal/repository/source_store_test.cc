/*
 * Exercises SourceStore against a real migrated database that each test builds afresh, so SQL
 * constraints, rollbacks and stored text are checked together with the returned errors. The base
 * fixture opens the store and plants one credential; two builders make valid sources that tests
 * then spoil one field at a time. A derived fixture adds nodes, publications, DDNS records and
 * history around three sources to test deletion with and without cascade. Expected failures are
 * compared by kind and text, and many tests then count rows to show that a refused or failed call
 * left nothing behind.
 */
#include "internal/repository/source_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/repository/repository.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Enables IPv4 alone, which satisfies the rule that at least one address family must be on. WAN()
// uses it for its sources, so tests that need a bad configuration overwrite the field afterwards.
constexpr std::string_view kWANConfig = R"({"ipv4":{"enabled":true},"ipv6":{"enabled":false}})";

// Gives each test its own database, a store on it and the credential "cred". t_ is declared before
// store_, so the store is destroyed first and the database directory is removed after it.
class SourceStoreTest : public ::testing::Test {
 protected:
  // The credential has to exist before a Tailscale() source is created: creating one whose
  // credential ID has no row fails with "source credential not found".
  void SetUp() override {
    auto store = NewSourceStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    t_.AddCredential("cred");
  }

  // Builds an enabled source that refers to "cred". The last three values leave the sync time,
  // status and error unset, as they are for a source that has not been synced, so the result can
  // be compared whole with what Get returns.
  static Source Tailscale(std::string id, std::string name, std::string config = R"({"tailnet":"corp"})") {
    return Source{std::move(id), std::move(name), "tailscale", "cred", std::move(config), true, {}, "", ""};
  }
  // The credential is left empty because a wan-ip source that has one is refused.
  static Source WAN(std::string id, std::string name) {
    return Source{std::move(id), std::move(name), "wan-ip", "", std::string(kWANConfig), true, {}, "", ""};
  }

  TestDB t_;
  // Optional because the store comes from a factory that can fail, so it is filled in SetUp and
  // not in a constructor.
  std::optional<SourceStore> store_;
};

// A null transaction must come back as an ordinary error from each Tx method, without touching the
// database.
TEST_F(SourceStoreTest, NilHandleAndNilTransaction) {
  auto nil = NewSourceStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "source store database must not be nil");
  const std::string want = "source transaction must not be nil";
  Source s = WAN("s1", "one");
  EXPECT_EQ(store_->CreateTx(Bg(), nullptr, s).error().Message(), want);
  EXPECT_EQ(store_->UpdateTx(Bg(), nullptr, s).error().Message(), want);
  EXPECT_EQ(store_->GetTx(Bg(), nullptr, "s1").error().Message(), want);
  EXPECT_EQ(store_->DeleteTx(Bg(), nullptr, "s1").error().Message(), want);
  // The cascade has a text of its own for a null transaction, the same one it gives for a blank
  // ID, so it is not compared with want.
  EXPECT_EQ(store_->DeleteCascadeTx(Bg(), nullptr, "s1").error().Message(), "invalid source cascade deletion");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM sources"), 0);
}

// Runs each source through Create. The table pairs accepted and refused variants that differ in a
// field or two, so a changed rule shows up as a named case.
TEST_F(SourceStoreTest, ValidationRules) {
  struct Case {
    const char* name;
    Source source;
    std::string kind;
    std::string text;  // empty: accepted
  };
  // Keeps ID and name fixed and varies the three inputs that the credential rules depend on: the
  // configuration's auth mode, the credential ID and the enabled flag.
  auto ts = [](std::string config, std::string credential, bool enabled) {
    Source s = Tailscale("s1", "one", std::move(config));
    s.credential_id = std::move(credential);
    s.enabled = enabled;
    return s;
  };
  Source wan_with_credential = WAN("s1", "one");
  wan_with_credential.credential_id = "cred";
  Source wan_no_family = WAN("s1", "one");
  wan_no_family.config = R"({"ipv4":{"enabled":false}})";
  // Kept out of the table because its message is checked by prefix alone; the table compares whole
  // texts.
  Source wan_bad_json = WAN("s1", "one");
  wan_bad_json.config = R"({"ipv4":{"enabled":"yes"}})";
  Source no_name = WAN("s1", "");
  Source capital_type = WAN("s1", "one");
  capital_type.type = "WAN-IP";

  // Some pairs mark the edges of a rule. A missing credential is accepted for api_key while the
  // source is disabled and refused once it is enabled. The mode "  OAuth " passes despite blanks
  // and capitals, while " Magic" is refused and quoted with its blank. A tailnet of three blanks
  // passes, but an absent one does not, and local_cli needs neither tailnet nor credential.
  const Case cases[] = {
      {"no name", no_name, "validation", "source ID and name are required"},
      {"no id", WAN("", "one"), "validation", "source ID and name are required"},
      {"capital type", capital_type, "validation", "unsupported source type \"WAN-IP\""},
      {"wan ok", WAN("s1", "one"), "", ""},
      {"wan no family", wan_no_family, "validation",
       "invalid wanip configuration: at least one address family must be enabled"},
      {"wan with credential", wan_with_credential, "validation", "wan-ip source must not have a credential"},
      {"oauth with blanks", ts(R"({"tailnet":"corp","auth_mode":"  OAuth "})", "cred", true), "", ""},
      {"disabled api key without credential", ts(R"({"tailnet":"corp","auth_mode":"api_key"})", "", false), "",
       ""},
      {"enabled api key without credential", ts(R"({"tailnet":"corp","auth_mode":"api_key"})", "", true),
       "validation", "enabled source requires a credential"},
      {"empty mode needs a tailnet", ts(R"({"auth_mode":""})", "cred", true), "validation",
       "source config must contain a tailnet"},
      {"blank tailnet passes", ts(R"({"tailnet":"   "})", "cred", true), "", ""},
      {"local cli", ts(R"({"auth_mode":"local_cli"})", "", true), "", ""},
      {"local cli with credential", ts(R"({"auth_mode":"local_cli"})", "cred", true), "validation",
       "local_cli tailscale source must not store a credential"},
      {"unknown mode", ts(R"({"tailnet":"corp","auth_mode":" Magic"})", "cred", true), "validation",
       "unsupported tailscale auth_mode \" Magic\""},
      {"not json", ts("{", "cred", true), "validation", "source config must contain valid JSON"},
      {"array", ts("[]", "cred", true), "validation", "source config must contain valid JSON"},
      {"wrong member type", ts(R"({"tailnet":5})", "cred", true), "validation",
       "source config must contain valid JSON"},
      {"missing credential", ts(R"({"tailnet":"corp"})", "nope", true), "not_found", "source credential not found"},
  };
  // The cases share one database and mostly the same ID "s1", so the table must be empty again
  // before the next case starts.
  for (const Case& tc : cases) {
    auto st = store_->Create(Bg(), tc.source);
    if (tc.text.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(st.has_value()) << tc.name << ": " << st.error().Message();
      // Without this the next accepted case would collide with the row just stored, and the row
      // count checked after a refused case would be 1.
      t_.Exec("DELETE FROM sources");
      continue;
    }
    ASSERT_FALSE(st.has_value()) << tc.name;
    ExpectKinded(st.error(), tc.kind, tc.text);
    EXPECT_EQ(t_.Count("SELECT count(*) FROM sources"), 0) << tc.name;
  }

  auto bad_json = store_->Create(Bg(), wan_bad_json);
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_EQ(apperror::KindOf(bad_json.error()), "validation");
  // Message() on the outer error includes the "validation error: " prefix. ExpectKinded looks at
  // the cause below it, which is why the texts in the table lack that prefix.
  EXPECT_THAT(bad_json.error().Message(), StartsWith("validation error: invalid wan-ip source config: "));
}

TEST_F(SourceStoreTest, CreateGetListAndConflicts) {
  // The space after the comma and the blanks and capitals in the mode are deliberate: if the store
  // rewrote the JSON or normalised the mode before saving, the comparison with oauth below would
  // fail.
  Source oauth = Tailscale("s2", "b-net", R"({"tailnet":"corp", "auth_mode":" OAuth "})");
  ASSERT_TRUE(store_->Create(Bg(), oauth).has_value());
  ASSERT_TRUE(store_->Create(Bg(), WAN("s1", "a-wan")).has_value());
  ASSERT_TRUE(store_->Create(Bg(), WAN("s0", "B-upper")).has_value());

  auto got = store_->Get(Bg(), "s2");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, oauth);  // the configuration is stored exactly as given
  // An empty credential ID is stored as NULL, not as an empty string; the two wan-ip sources
  // account for the count of 2.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM sources WHERE credential_id IS NULL"), 2);

  auto list = store_->List(Bg());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const Source& s : *list) names.push_back(s.name);
  // The names come out in byte order: "B" (0x42) sorts before "a" (0x61). A case-insensitive sort
  // would give a-wan, b-net, B-upper. The rows were inserted in the reverse of the expected order.
  EXPECT_THAT(names, ElementsAre("B-upper", "a-wan", "b-net"));

  // The ID is new and just the name repeats, so the conflict comes from the uniqueness of names.
  // The database's own wording stays in the message, as the check for "UNIQUE" shows.
  auto duplicate = store_->Create(Bg(), WAN("s3", "a-wan"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(apperror::KindOf(duplicate.error()), "conflict");
  EXPECT_THAT(duplicate.error().Message(), StartsWith("conflict error: create source: "));
  EXPECT_THAT(duplicate.error().Message(), HasSubstr("UNIQUE"));

  ExpectKinded(store_->Get(Bg(), "s9").error(), "not_found", "source not found");
}

TEST_F(SourceStoreTest, EmptyListIsNotAnError) {
  auto list = store_->List(Bg());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

// Update replaces the editable fields but must leave the sync outcome alone, because the Source
// passed in carries blank sync fields that would otherwise erase it.
TEST_F(SourceStoreTest, UpdateRewritesButKeepsSyncState) {
  ASSERT_TRUE(store_->Create(Bg(), Tailscale("s1", "net")).has_value());
  // An empty errs::Error stands for a successful sync, here planting the "succeeded" status and a
  // time that the update has to preserve.
  ASSERT_TRUE(store_->RecordSyncResult(Bg(), "s1", errs::Error()).has_value());
  Source changed = Tailscale("s1", "renamed", R"({"tailnet":"other"})");
  // Disabling and dropping the credential go together: an enabled source in this mode without a
  // credential would be refused by validation.
  changed.enabled = false;
  changed.credential_id = "";
  ASSERT_TRUE(store_->Update(Bg(), changed).has_value());
  auto got = store_->Get(Bg(), "s1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->config, R"({"tailnet":"other"})");
  EXPECT_EQ(got->credential_id, "");
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->last_sync_status, "succeeded");
  EXPECT_FALSE(IsZeroTime(got->last_sync_at));

  ExpectKinded(store_->Update(Bg(), WAN("s9", "nine")).error(), "not_found", "source not found");
  ASSERT_TRUE(store_->Create(Bg(), WAN("s2", "wan")).has_value());
  // "s1" took the name "renamed" above, so giving it to "s2" breaks the uniqueness of names and is
  // reported as a conflict of the update step.
  auto clash = store_->Update(Bg(), WAN("s2", "renamed"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error().Message(), StartsWith("conflict error: update source: "));
}

TEST_F(SourceStoreTest, RecordSyncResultStoresSanitisedDetail) {
  ASSERT_TRUE(store_->Create(Bg(), WAN("s1", "wan")).has_value());
  // The error is wrapped outside its kind and its cause contains a URL with a key in the query, so
  // the test covers both the wrapped text and the removal of the key before it is stored.
  errs::Error failure = errs::Wrap(
      apperror::New(apperror::kTemporary, errs::New("GET https://ip.example/v4?key=SECRET123: timeout")),
      "probe IPv4");
  ASSERT_TRUE(store_->RecordSyncResult(Bg(), "s1", failure).has_value());
  auto failed = store_->Get(Bg(), "s1");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->last_sync_status, "failed");
  EXPECT_EQ(failed->last_error, apperror::DetailText(failure));
  EXPECT_THAT(failed->last_error, ::testing::Not(HasSubstr("SECRET123")));
  EXPECT_FALSE(IsZeroTime(failed->last_sync_at));

  // A later success has to clear the earlier failure: last_error becomes NULL in the table and
  // reads back as an empty string.
  ASSERT_TRUE(store_->RecordSyncResult(Bg(), "s1", errs::Error()).has_value());
  auto ok = store_->Get(Bg(), "s1");
  EXPECT_EQ(ok->last_sync_status, "succeeded");
  EXPECT_EQ(ok->last_error, "");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM sources WHERE last_error IS NULL"), 1);

  // An unknown ID gives an unkinded error here, which KindOf reports as "internal", whereas Get
  // and Update answer "not_found" for the same ID.
  auto missing = store_->RecordSyncResult(Bg(), "s9", errs::Error());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "record source sync result: source \"s9\" not found");
  EXPECT_EQ(apperror::KindOf(missing.error()), "internal");
}

// Sync times may be stored in several text forms. The test writes each form directly with SQL and
// checks the instant that Get reads back.
TEST_F(SourceStoreTest, StoredSyncTimes) {
  ASSERT_TRUE(store_->Create(Bg(), WAN("s1", "wan")).has_value());
  struct Case {
    std::string stored;
    std::string want;  // RFC 3339 in UTC; empty: unset
  };
  // Text without an offset is taken as UTC. An offset is converted, so 05:04:05+02:00 becomes
  // 03:04:05Z. Fractions lose trailing zeros when formatted: .25 stays and .000 disappears. Empty
  // text means no sync time and is not an error.
  const Case cases[] = {
      {"2025-01-02 03:04:05", "2025-01-02T03:04:05Z"},
      {"2025-01-02 03:04:05.25", "2025-01-02T03:04:05.25Z"},
      {"2025-01-02T05:04:05+02:00", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05Z"},
      {"", ""},
  };
  for (const Case& tc : cases) {
    t_.Exec("UPDATE sources SET last_sync_at = ?", {tc.stored});
    auto got = store_->Get(Bg(), "s1");
    ASSERT_TRUE(got.has_value()) << tc.stored << ": " << got.error().Message();
    EXPECT_EQ(IsZeroTime(got->last_sync_at) ? "" : FormatTime(got->last_sync_at), tc.want) << tc.stored;
  }
  // A one-digit hour is outside the accepted forms and must fail instead of being guessed at.
  t_.Exec("UPDATE sources SET last_sync_at = '2025-01-02 3:04:05'");
  auto bad = store_->Get(Bg(), "s1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "parse source sync time \"2025-01-02 3:04:05\"");
  // One unreadable row fails the whole list; List also puts its own context in front of the error
  // that Get returns as it is.
  auto list = store_->List(Bg());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "parse source sync time: parse source sync time \"2025-01-02 3:04:05\"");
}

TEST_F(SourceStoreTest, TransactionSeesItsOwnCredentialAndRollsBack) {
  errs::Error planted = errs::New("stop here");
  // The return type is spelled out because the lambda returns both a Status and std::unexpected
  // values, from which one type cannot be deduced.
  auto st = store_->Transaction(Bg(), [&](database::Tx& tx) -> errs::Status {
    if (auto r = tx.Exec(Bg(), "INSERT INTO credentials VALUES ('new', x'00', 't', 't')"); !r) {
      return std::unexpected(r.error());
    }
    Source s = Tailscale("s1", "net");
    // The credential exists just inside this open transaction, so CreateTx succeeds only if it
    // looks the credential up through tx.
    s.credential_id = "new";
    if (auto done = store_->CreateTx(Bg(), &tx, s); !done) return done;
    if (auto got = store_->GetTx(Bg(), &tx, "s1"); !got) return std::unexpected(got.error());
    // Both writes have succeeded by now, so the empty counts below come from the rollback, and the
    // caller must get this same error back unchanged.
    return std::unexpected(planted);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), planted);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM sources"), 0);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM credentials WHERE id = 'new'"), 0);
}

// Surrounds the sources with dependants. "ts" has a node and its publication, "wan" has a DDNS
// record and an address snapshot, and "other" has both sets, so it can show that deleting its
// neighbours spares it.
class SourceCascadeTest : public SourceStoreTest {
 protected:
  void SetUp() override {
    SourceStoreTest::SetUp();
    t_.AddProvider("p1", "one");
    t_.AddZone("z1", "p1", "example.com");
    ASSERT_TRUE(store_->Create(Bg(), WAN("wan", "wan")).has_value());
    ASSERT_TRUE(store_->Create(Bg(), Tailscale("ts", "net")).has_value());
    ASSERT_TRUE(store_->Create(Bg(), WAN("other", "other")).has_value());
    // IDs derive from the source: "ts" yields node-ts, np-ts and m-np-ts. Rows go in from parent
    // to child. With the next loop this makes two publications, two DDNS records and four managed
    // records, the totals that later tests count on.
    for (const char* source : {"ts", "other"}) {
      std::string s(source);
      t_.Exec("INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, tags_json, "
              "first_seen_at, updated_at) VALUES (?, ?, 'ext', 'h', 'd', 1, '[]', 't', 't')",
              {"node-" + s, s});
      t_.Exec("INSERT INTO node_publications (id, node_id, zone_id, mode) VALUES (?, ?, 'z1', 'automatic')",
              {"np-" + s, "node-" + s});
      t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, "
              "type, value) VALUES (?, 'node_publication', ?, 'z1', ?, 'n.example.com', 'A', '1.1.1.1')",
              {"m-np-" + s, "np-" + s, "r-np-" + s});
    }
    for (const char* source : {"wan", "other"}) {
      std::string s(source);
      t_.Exec("INSERT INTO ddns_records VALUES (?, ?, 'z1', 'home.example.com', 'A', 0, 1, NULL, 't', 't')",
              {"dd-" + s, s});
      t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, "
              "type, value) VALUES (?, 'ddns_record', ?, 'z1', ?, 'home.example.com', 'A', '1.1.1.1')",
              {"m-dd-" + s, "dd-" + s, "r-dd-" + s});
      t_.Exec("INSERT INTO public_address_snapshots VALUES (?, '1.1.1.1', NULL, 't')", {s});
    }
    // The run, action and audit event mention "wan" or its DDNS record, so they would be caught by
    // a cascade that also cleared history.
    t_.Exec("INSERT INTO reconcile_runs (id, started_at, status) VALUES ('run', 't', 'succeeded')");
    t_.Exec("INSERT INTO reconcile_actions VALUES ('act', 'run', 'z1', 'ddns_record', 'dd-wan', 'create', "
            "'home.example.com', 'A', NULL, NULL, 'succeeded', NULL, 1)");
    t_.Exec("INSERT INTO audit_events (id, occurred_at, action, resource, resource_id, result) "
            "VALUES ('ev', 't', 'source.create', 'source', 'wan', 'succeeded')");
  }

  // Runs the cascade in a transaction of its own, so its result includes the commit, or the
  // rollback after a failure.
  errs::Status Cascade(std::string_view id) {
    return store_->Transaction(Bg(), [&](database::Tx& tx) { return store_->DeleteCascadeTx(Bg(), &tx, id); });
  }
};

TEST_F(SourceCascadeTest, PlainDeleteRefusesAReferencedSource) {
  // node-ts still refers to "ts", so a delete without the cascade is refused as a conflict and not
  // silently widened.
  auto st = store_->Transaction(Bg(), [&](database::Tx& tx) { return store_->DeleteTx(Bg(), &tx, "ts"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(apperror::KindOf(st.error()), "conflict");
  EXPECT_THAT(st.error().Message(), StartsWith("conflict error: delete source: "));
  auto missing = store_->Transaction(Bg(), [&](database::Tx& tx) { return store_->DeleteTx(Bg(), &tx, "s9"); });
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "source not found");
}

TEST_F(SourceCascadeTest, RemovesDependantsOfTheSourceOnly) {
  // Deleting "ts" covers the node branch and deleting "wan" the DDNS branch; the survivors must be
  // exactly the rows belonging to "other".
  ASSERT_TRUE(Cascade("ts").has_value());
  ASSERT_TRUE(Cascade("wan").has_value());
  EXPECT_THAT(t_.Strings("SELECT id FROM sources ORDER BY id"), ElementsAre("other"));
  EXPECT_THAT(t_.Strings("SELECT id FROM nodes"), ElementsAre("node-other"));
  EXPECT_THAT(t_.Strings("SELECT id FROM node_publications"), ElementsAre("np-other"));
  EXPECT_THAT(t_.Strings("SELECT id FROM ddns_records"), ElementsAre("dd-other"));
  EXPECT_THAT(t_.Strings("SELECT id FROM managed_dns_records ORDER BY id"), ElementsAre("m-dd-other", "m-np-other"));
  EXPECT_THAT(t_.Strings("SELECT source_id FROM public_address_snapshots"), ElementsAre("other"));
  // History, audit and credentials stay.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_actions"), 1);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 1);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM credentials WHERE id = 'cred'"), 1);
}

TEST_F(SourceCascadeTest, RunsItsStepsInOrder) {
  // Triggers record the order in which the tables first lose rows.
  t_.Exec("INSERT INTO ddns_records VALUES ('dd-ts', 'ts', 'z1', 'ts.example.com', 'A', 0, 1, NULL, 't', 't')");
  // The increasing seq keeps the order of the entries, and the NOT EXISTS test in each trigger
  // logs a table once, at its first lost row. The DDNS record added for "ts" makes the source
  // touch each of the five tables.
  t_.Exec("CREATE TABLE deletions (seq INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT)");
  for (const char* table : {"managed_dns_records", "node_publications", "ddns_records", "nodes", "sources"}) {
    t_.Exec(fmt::format("CREATE TRIGGER log_{0} AFTER DELETE ON {0} BEGIN INSERT INTO deletions (tbl) "
                        "SELECT '{0}' WHERE NOT EXISTS (SELECT 1 FROM deletions WHERE tbl = '{0}'); END",
                        table));
  }
  ASSERT_TRUE(Cascade("ts").has_value());
  EXPECT_THAT(t_.Strings("SELECT tbl FROM deletions ORDER BY seq"),
              ElementsAre("managed_dns_records", "node_publications", "ddns_records", "nodes", "sources"));
}

TEST_F(SourceCascadeTest, FailureNamesTheStepAndRollsBack) {
  // Nodes come fourth in the cascade, so managed records, publications and DDNS records have been
  // handled before this trigger aborts. The full counts of 2 and 4 below therefore prove that the
  // earlier deletions were undone.
  t_.Exec("CREATE TRIGGER refuse_nodes BEFORE DELETE ON nodes BEGIN SELECT RAISE(ABORT, 'nodes are kept'); END");
  auto st = Cascade("ts");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("delete source network nodes: "));
  EXPECT_EQ(apperror::KindOf(st.error()), "internal");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM node_publications"), 2);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM managed_dns_records"), 4);
}

TEST_F(SourceCascadeTest, BlankAndUnknownIDs) {
  // A blank ID is rejected as an invalid request, while a well-formed ID without a row is
  // "not_found"; neither may remove dependants.
  EXPECT_EQ(Cascade("  ").error().Message(), "invalid source cascade deletion");
  auto missing = Cascade("s9");
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "source not found");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM managed_dns_records"), 4);
}

}  // namespace
}  // namespace repository
