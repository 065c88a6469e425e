/*
 * Drives Manager::CreateTailscale and UpdateTailscale through a fake Tailscale API and a fake
 * local client, then checks the rows, credentials and requests that result. The tests follow one
 * path: input is normalised, the connection is tested where the rules call for it, and the row and
 * its credential are written in one transaction. Request counts stand in for questions the
 * returned view cannot answer, such as whether a test ran or a cached token was reused. A refusal
 * is checked both by its exact text and by what is left in the database. Two hooks shape the
 * harder cases: scripted replies, which differ from one request to the next, and on_cli_, which
 * runs code in the middle of a connection test.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/source/source.h"
#include "internal/source/testenv_test.h"

namespace source {
namespace {

using testenv::Bg;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The refusal names the source that holds the local mode, not the one refused. It therefore
// matches only while the holder in a test is called "desk".
constexpr char kLocalTaken[] =
    "conflict error: 网络「desk」已占用本机直连模式，新增额外 Tailscale 网络请使用 OAuth 客户端或 API 密钥";

class TailscaleSourcesTest : public testenv::SourceEnv {
 protected:
  // Token requests are counted apart from device requests, because a cached token lets a device
  // listing go out without one.
  std::vector<fakehttp::Request> TokenRequests() const {
    return tailscale_api_.RequestsFor("POST", testenv::kTokenPath);
  }
  // Empty when no device request was made, so a comparison with an expected header fails instead
  // of reading the back of an empty list.
  std::string LastAuthorization() const {
    auto requests = tailscale_api_.RequestsFor("GET", testenv::kDevicesPath);
    return requests.empty() ? "" : requests.back().Header("Authorization");
  }
  // With enabled left true, a creation lists the devices twice, for the connection test and for
  // the first synchronisation, but asks for one token.
  SourceView CreateOAuthSource(std::string name, bool enabled = true) {
    CreateTailscaleInput in;
    in.name = std::move(name);
    in.auth_mode = "oauth";
    in.tailnet = "example.com";
    in.oauth_client_id = "id-1";
    in.oauth_client_secret = "secret-1";
    in.enabled = enabled;
    auto view = manager_->CreateTailscale(Bg(), in);
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(view.has_value()) << view.error().Message();
    // A failed creation gives an empty view rather than stopping the test, so later steps then
    // work on an empty ID.
    return view ? *view : SourceView{};
  }
  errs::Result<SourceView> Update(std::string_view id, UpdateTailscaleInput in) {
    return manager_->UpdateTailscale(Bg(), id, in);
  }
};

// The blanks and capitals in the input are the point: name, mode, tailnet and key must each be
// normalised before they are tested and stored.
TEST_F(TailscaleSourcesTest, CreateAPIKeySourceTestsStoresAndSynchronises) {
  CreateTailscaleInput in;
  in.name = "  office ";
  in.auth_mode = "  API_Key ";
  in.tailnet = " example.com ";
  in.api_key = "  tskey-abc  ";
  in.enabled = true;
  auto view = manager_->CreateTailscale(Bg(), in);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(view->name, "office");
  EXPECT_EQ(view->auth_mode, "api_key");
  EXPECT_EQ(view->tailnet, "example.com");
  EXPECT_TRUE(view->credential_configured);
  // CreateTailscale reads the view back after the first synchronisation, so the view already
  // carries its status and node count.
  EXPECT_EQ(view->last_sync_status, "succeeded");
  EXPECT_EQ(view->node_count, 2) << "synchronised at creation";
  EXPECT_EQ(DeviceRequests(), 2u) << "the connection test, then the first synchronisation";
  // "tskey-abc:" in Basic authentication: the key is sent trimmed.
  EXPECT_EQ(LastAuthorization(), "Basic dHNrZXktYWJjOg==");

  repository::Source row = Row(view->id);
  // The mode "api_key" is stored by leaving auth_mode out. A row without the field reads back as
  // "api_key", because an empty mode normalises to it.
  EXPECT_EQ(row.config, R"({"tailnet":"example.com"})");
  EXPECT_EQ(CredentialText(row.credential_id), "tskey-abc");
  // The credential gets an ID of its own from a second NewID call. It is not derived from the
  // source's ID.
  EXPECT_NE(row.credential_id, row.id);
  EXPECT_EQ(row.credential_id.size(), 32u);
}

TEST_F(TailscaleSourcesTest, CreateRefusalsWriteNothing) {
  struct Case {
    CreateTailscaleInput in;
    std::string want;
  };
  // The defaults fill in a usable key, so a case about the name, mode or tailnet has that one
  // fault and fails at the check it is meant for.
  auto input = [](std::string name, std::string mode, std::string tailnet, std::string key = "k",
                  std::string id = "", std::string secret = "") {
    CreateTailscaleInput in;
    in.name = std::move(name);
    in.auth_mode = std::move(mode);
    in.tailnet = std::move(tailnet);
    in.api_key = std::move(key);
    in.oauth_client_id = std::move(id);
    in.oauth_client_secret = std::move(secret);
    in.enabled = true;
    return in;
  };
  // The mode is checked first, then the name, the tailnet and last the secrets. The unsupported
  // mode is quoted with its blanks, as passed. In local mode a blank tailnet would become "-", so
  // that case needs a separator to be refused. The two-character string with a NUL is built with
  // its length, since a plain literal would end at "a".
  for (const Case& c : std::vector<Case>{
           {input("a", " ApiKey ", "example.com"), "validation error: unsupported tailscale auth_mode \" ApiKey \""},
           {input(" ", "", "example.com"), "validation error: name is required"},
           {input("a\tb", "", "example.com"), "validation error: source name must not contain control characters"},
           {input(std::string("a\0", 2), "", "example.com"),
            "validation error: source name must not contain control characters"},
           {input("a", "", ""), "validation error: valid tailnet is required"},
           {input("a", "", "example.com/x"), "validation error: valid tailnet is required"},
           {input("a", "local_cli", "a\\b"), "validation error: valid tailnet is required"},
           {input("a", "", "example.com", "   "), "validation error: name, tailnet, and API key are required"},
           {input("a", "oauth", "example.com", "", "id", " "),
            "validation error: OAuth client_id and client_secret are required"},
           {input("a", "OAUTH", "example.com", "", "", "s"),
            "validation error: OAuth client_id and client_secret are required"},
       }) {
    auto view = manager_->CreateTailscale(Bg(), c.in);
    ASSERT_FALSE(view.has_value()) << c.want;
    EXPECT_EQ(view.error().Message(), c.want);
    EXPECT_EQ(apperror::KindOf(view.error()), "validation");
  }
  // The refusals come before an adapter is built, so neither the API nor the local client is
  // reached.
  EXPECT_EQ(DeviceRequests(), 0u);
  EXPECT_EQ(CLICalls(), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials"), 0);
}

// The connection test runs before the transaction that saves the credential and the row, so a
// rejected key leaves nothing to undo.
TEST_F(TailscaleSourcesTest, FailedConnectionTestWritesNothing) {
  tailscale_api_.Handle("GET", testenv::kDevicesPath, fakehttp::Reply::JSON(401, R"({"message":"bad key"})"));
  CreateTailscaleInput in;
  in.name = "office";
  in.tailnet = "example.com";
  in.api_key = "tskey-wrong";
  auto view = manager_->CreateTailscale(Bg(), in);
  ASSERT_FALSE(view.has_value());
  EXPECT_THAT(view.error().Message(),
              StartsWith("verify tailscale credential: permanent_provider error: tailscale authentication failed"));
  // The kind is still found beneath the "verify tailscale credential" context, so wrapping the
  // error does not hide what sort of failure it was.
  EXPECT_EQ(apperror::KindOf(view.error()), "permanent_provider");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials"), 0);
}

TEST_F(TailscaleSourcesTest, DisabledSourceIsTestedButNotSynchronised) {
  SourceView view = CreateAPIKeySource("office", /*enabled=*/false);
  // The one request is the connection test. Creation tests a disabled source too, while an update
  // of a disabled source skips the test.
  EXPECT_EQ(DeviceRequests(), 1u);
  EXPECT_FALSE(view.enabled);
  EXPECT_FALSE(view.last_sync_at.has_value());
  EXPECT_TRUE(view.last_sync_status.empty());
  EXPECT_FALSE(view.node_count.has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 0);
}

TEST_F(TailscaleSourcesTest, FailedFirstSynchronisationKeepsTheSource) {
  // The replies are used in order: the 200 lets the connection test pass and the 403 meets the
  // first synchronisation. With a single fixed 403 the creation itself would be refused.
  tailscale_api_.Script("GET", testenv::kDevicesPath,
                        {fakehttp::Reply::JSON(200, testenv::TwoDevices()),
                         fakehttp::Reply::JSON(403, R"({"message":"forbidden"})")});
  SourceView view = CreateAPIKeySource("office");
  ASSERT_FALSE(view.id.empty());
  // The failure shows in the view, not as an error of CreateTailscale, because the source was
  // already committed when the synchronisation began.
  EXPECT_EQ(view.last_sync_status, "failed");
  EXPECT_THAT(view.last_error, StartsWith("permanent_provider error: tailscale access denied; upstream tailscale; HTTP 403"));
  EXPECT_FALSE(view.node_count.has_value());
  // The warning is logged only while the caller's context is still live, which holds for the
  // background context used here.
  auto warned = log_->WithMessage("initial source sync failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testenv::AttrText(warned[0], "source_id"), view.id);
}

// Both halves of the pair live in one credential as a JSON text, so the row needs a single
// credential_id in OAuth mode as well.
TEST_F(TailscaleSourcesTest, CreateOAuthSourceStoresThePairAsJSON) {
  CreateTailscaleInput in;
  in.name = "oauth";
  in.auth_mode = "OAuth";
  in.tailnet = "example.com";
  in.oauth_client_id = " id-1 ";
  in.oauth_client_secret = " secret-1 ";
  in.enabled = true;
  auto view = manager_->CreateTailscale(Bg(), in);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(view->auth_mode, "oauth");
  repository::Source row = Row(view->id);
  EXPECT_EQ(row.config, R"({"tailnet":"example.com","auth_mode":"oauth"})");
  EXPECT_EQ(CredentialText(row.credential_id), R"({"client_id":"id-1","client_secret":"secret-1"})");
  auto tokens = TokenRequests();
  // The connection test and the synchronisation use separate adapters that share the manager's
  // token cache. Both have the same base URL, client ID and secret, hence the same cache key, so
  // the second finds the first one's token.
  ASSERT_EQ(tokens.size(), 1u) << "the token is cached for the synchronisation";
  EXPECT_EQ(tokens[0].body, "client_id=id-1&client_secret=secret-1&grant_type=client_credentials");
  EXPECT_EQ(LastAuthorization(), "Bearer tok-1");
  EXPECT_EQ(manager_->token_cache()->Size(), 1u);
}

TEST_F(TailscaleSourcesTest, OnlyOneSourceUsesTheLocalClient) {
  SourceView local = CreateLocalSource("desk");
  // A local source needs no tailnet, and "-" takes the place of a blank one before the tailnet
  // check, which would refuse an empty text.
  EXPECT_EQ(local.tailnet, "-");
  EXPECT_EQ(local.auth_mode, "local_cli");
  EXPECT_FALSE(local.credential_configured);
  EXPECT_EQ(local.node_count, 2);
  EXPECT_EQ(CLICalls(), 2u) << "the connection test and the first synchronisation";
  repository::Source row = Row(local.id);
  EXPECT_EQ(row.config, R"({"tailnet":"-","auth_mode":"local_cli"})");
  // No credential ID is drawn for local mode, so the row refers to no credential.
  EXPECT_TRUE(row.credential_id.empty());
  EXPECT_EQ(AdapterConfigs().back().cli_binary, "");

  CreateTailscaleInput second;
  second.name = "laptop";
  second.auth_mode = "local_cli";
  // Refused by the check made before the connection test, so the local client is not run for this
  // attempt.
  auto refused = manager_->CreateTailscale(Bg(), second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), kLocalTaken);
  EXPECT_EQ(apperror::KindOf(refused.error()), "conflict");

  SourceView other = CreateAPIKeySource("other");
  // An update goes through the same rule as a creation. The mode is free to other sources only
  // once the holder has left it or is gone.
  auto switched = Update(other.id, UpdateTailscaleInput{.auth_mode = "local_cli"});
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().Message(), kLocalTaken);

  // The holder itself may keep or re-send the mode.
  auto renamed = Update(local.id, UpdateTailscaleInput{.name = "desk", .auth_mode = " LOCAL_CLI "});
  // The scan skips the row being changed. Without that exception the holder would be refused
  // because of its own stored mode.
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 2);
}

// The rule is checked twice, once before the connection test and once inside the writing
// transaction. This test fails if the second check is dropped, since the first sees no holder.
TEST_F(TailscaleSourcesTest, LocalClientRuleHoldsAgainstAConcurrentWriter) {
  // Another writer stores a local-client source while this creation runs its
  // connection test, after the first check has passed.
  on_cli_ = [this] {
    on_cli_ = nullptr;
    // The row goes straight into the table, past the manager's rule. It counts as a holder
    // although it is disabled, because the rule looks at the type and the stored mode, not at the
    // flag.
    Exec("INSERT INTO sources (id, name, type, config, enabled) "
         "VALUES ('racer', 'desk', 'tailscale', '{\"tailnet\":\"-\",\"auth_mode\":\"local_cli\"}', 0)");
  };
  CreateTailscaleInput in;
  in.name = "laptop";
  in.auth_mode = "local_cli";
  auto view = manager_->CreateTailscale(Bg(), in);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().Message(), kLocalTaken);
  // The one row left is the inserted "racer"; "laptop" was refused inside the transaction before
  // its row was created.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 1);

  // The same holds for a switch of an existing source.
  Exec("DELETE FROM sources WHERE id = 'racer'");
  // With "racer" deleted, the first check of the switch passes again and only the one under the
  // write can refuse it.
  SourceView other = CreateAPIKeySource("other");
  const std::string cred = Row(other.id).credential_id;
  // The hook cleared itself on its first run, so it is set anew for the switch.
  on_cli_ = [this] {
    on_cli_ = nullptr;
    Exec("INSERT INTO sources (id, name, type, config, enabled) "
         "VALUES ('racer', 'desk', 'tailscale', '{\"tailnet\":\"-\",\"auth_mode\":\"local_cli\"}', 0)");
  };
  auto switched = Update(other.id, UpdateTailscaleInput{.auth_mode = "local_cli"});
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().Message(), kLocalTaken);
  // In the transaction the check comes before the row update and the removal of the former
  // credential, so both the reference and the secret survive.
  EXPECT_EQ(Row(other.id).credential_id, cred) << "rolled back";
  EXPECT_EQ(CredentialText(cred), "tskey-1");
}

TEST_F(TailscaleSourcesTest, UpdateOfOnlyTheFlagTouchesNoCredential) {
  SourceView src = CreateAPIKeySource("office");
  const std::string cred = Row(src.id).credential_id;
  const size_t requests = DeviceRequests();
  // Without a credential field and with the mode unchanged, the update plans neither a new secret
  // nor a test and writes only the row.
  auto view = Update(src.id, UpdateTailscaleInput{.enabled = false});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_FALSE(view->enabled);
  // An update builds its view from the written row alone, whereas a creation reads the source back
  // with its synchronisation results.
  EXPECT_FALSE(view->node_count.has_value()) << "answered without runtime data";
  EXPECT_EQ(DeviceRequests(), requests) << "no connection test";
  EXPECT_EQ(Row(src.id).credential_id, cred);
  EXPECT_EQ(CredentialText(cred), "tskey-1");
  EXPECT_FALSE(Row(src.id).enabled);

  auto empty = Update(src.id, UpdateTailscaleInput{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "validation error: source update must include at least one field");
}

TEST_F(TailscaleSourcesTest, NewOAuthSecretKeepsTheClientIDAndIsTestedWhenEnabled) {
  SourceView src = CreateOAuthSource("oauth");
  const std::string cred = Row(src.id).credential_id;
  const size_t tokens = TokenRequests().size();
  // Only the secret is given, so the client ID must come from the stored pair. The pair is worked
  // out twice, before the test and again in the transaction, and the write goes ahead because both
  // give the same settings.
  auto view = Update(src.id, UpdateTailscaleInput{.oauth_client_secret = " secret-2 "});
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(Row(src.id).credential_id, cred);
  EXPECT_EQ(CredentialText(cred), R"({"client_id":"id-1","client_secret":"secret-2"})");
  auto requests = TokenRequests();
  // The cache key includes a hash of the secret, so the token held for "secret-1" cannot answer
  // for "secret-2" and one more request is made: 1 at creation, 2 now.
  ASSERT_EQ(requests.size(), tokens + 1) << "the new pair was tested";
  EXPECT_EQ(requests.back().body, "client_id=id-1&client_secret=secret-2&grant_type=client_credentials");

  // A disabled source stores the pair without a test; a blank secret keeps
  // the stored one.
  ASSERT_TRUE(Update(src.id, UpdateTailscaleInput{.enabled = false}).has_value());
  const size_t before = tailscale_api_.RequestCount();
  // The two fields treat blanks differently: a blank secret keeps the stored one, while a blank
  // client ID would replace the stored one and be refused.
  auto renamed = Update(src.id, UpdateTailscaleInput{.oauth_client_id = " id-2 ", .oauth_client_secret = "  "});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message();
  EXPECT_EQ(tailscale_api_.RequestCount(), before);
  EXPECT_EQ(CredentialText(cred), R"({"client_id":"id-2","client_secret":"secret-2"})");
}

TEST_F(TailscaleSourcesTest, FailedOAuthTestChangesNothing) {
  SourceView src = CreateOAuthSource("oauth");
  const std::string cred = Row(src.id).credential_id;
  tailscale_api_.Handle("POST", testenv::kTokenPath, fakehttp::Reply::JSON(400, R"({"error":"invalid_client"})"));
  // "id-9" has no token in the cache, so the test has to ask for one and meets the 400. A pair
  // already cached could pass without reaching this reply.
  auto view = Update(src.id, UpdateTailscaleInput{.oauth_client_id = "id-9", .oauth_client_secret = "secret-9"});
  ASSERT_FALSE(view.has_value());
  EXPECT_THAT(view.error().Message(),
              StartsWith("verify tailscale OAuth credential: permanent_provider error: Tailscale OAuth 客户端凭据无效"));
  EXPECT_EQ(CredentialText(cred), R"({"client_id":"id-1","client_secret":"secret-1"})");
}

TEST_F(TailscaleSourcesTest, SwitchingBetweenAPIKeyAndOAuthRewritesTheSameCredential) {
  SourceView src = CreateAPIKeySource("office");
  const std::string cred = Row(src.id).credential_id;

  // The stored credential is read as an OAuth pair only when the source is already in OAuth mode.
  // Here it is an API key, so the missing secret has nothing to fall back on.
  auto half = Update(src.id, UpdateTailscaleInput{.auth_mode = "oauth", .oauth_client_id = "id-1"});
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().Message(), "validation error: OAuth client_id and client_secret are required");
  // With neither field given the refusal is a different one, about the switch itself rather than
  // an incomplete pair.
  auto bare = Update(src.id, UpdateTailscaleInput{.auth_mode = "oauth"});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Message(),
            "validation error: switching to OAuth mode requires oauth_client_id and oauth_client_secret");

  auto oauth = Update(src.id, UpdateTailscaleInput{.auth_mode = "oauth", .oauth_client_id = "id-1",
                                                   .oauth_client_secret = "secret-1"});
  ASSERT_TRUE(oauth.has_value()) << oauth.error().Message();
  EXPECT_EQ(oauth->auth_mode, "oauth");
  // The row already has a credential ID, so the new secret overwrites the text under it and no
  // second credential is left behind.
  EXPECT_EQ(Row(src.id).credential_id, cred);
  EXPECT_EQ(CredentialText(cred), R"({"client_id":"id-1","client_secret":"secret-1"})");
  EXPECT_EQ(Row(src.id).config, R"({"tailnet":"example.com","auth_mode":"oauth"})");
  EXPECT_EQ(TokenRequests().size(), 1u) << "tested before it was stored";

  // The stored credential is now an OAuth pair and cannot serve as an API key, so the switch needs
  // a new key.
  auto keyless = Update(src.id, UpdateTailscaleInput{.auth_mode = "api_key"});
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().Message(), "validation error: switching to API key mode requires api_key");

  const size_t requests = tailscale_api_.RequestCount();
  // A mode that is given but empty means "api_key" and so switches the source. A mode that is not
  // given at all would leave it in OAuth mode.
  auto back = Update(src.id, UpdateTailscaleInput{.auth_mode = "", .api_key = " tskey-new "});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(tailscale_api_.RequestCount(), requests) << "a new API key is stored without a test";
  EXPECT_EQ(Row(src.id).credential_id, cred);
  EXPECT_EQ(CredentialText(cred), "tskey-new");
  EXPECT_EQ(Row(src.id).config, R"({"tailnet":"example.com"})");

  // A blank key is refused even though one is stored, unlike a blank OAuth secret, which keeps the
  // stored value.
  auto blank = Update(src.id, UpdateTailscaleInput{.api_key = "  "});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "validation error: tailscale API key must not be empty");
}

TEST_F(TailscaleSourcesTest, SwitchToLocalClientRemovesTheCredentialAndBackMakesANewOne) {
  SourceView src = CreateAPIKeySource("office");
  const std::string cred = Row(src.id).credential_id;
  // The given empty tailnet first replaces "example.com" and is then turned into "-" by the local
  // mode.
  auto local = Update(src.id, UpdateTailscaleInput{.auth_mode = "local_cli", .tailnet = ""});
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_EQ(CLICalls(), 1u) << "the local client was tested";
  EXPECT_EQ(local->tailnet, "-");
  EXPECT_FALSE(local->credential_configured);
  repository::Source row = Row(src.id);
  EXPECT_TRUE(row.credential_id.empty());
  EXPECT_EQ(row.config, R"({"tailnet":"-","auth_mode":"local_cli"})");
  // The row is updated first, so it no longer refers to the credential when the removal is
  // decided, all within the same transaction.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials WHERE id = ?", {cred}), 0);

  auto missing_key = Update(src.id, UpdateTailscaleInput{.auth_mode = "api_key", .tailnet = "example.com"});
  ASSERT_FALSE(missing_key.has_value());
  // The tailnet is sent along to replace the "-" that the local mode left in the row.
  auto back = Update(src.id, UpdateTailscaleInput{.auth_mode = "api_key", .tailnet = "example.com",
                                                  .api_key = "tskey-2"});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  const std::string fresh = Row(src.id).credential_id;
  EXPECT_FALSE(fresh.empty());
  // The switch to local mode cleared the credential ID, so a new one is drawn here; the former ID
  // is not brought back.
  EXPECT_NE(fresh, cred);
  EXPECT_EQ(CredentialText(fresh), "tskey-2");
  EXPECT_TRUE(back->credential_configured);
}

TEST_F(TailscaleSourcesTest, LocalClientSwitchOfADisabledSourceIsNotTested) {
  SourceView src = CreateAPIKeySource("office", /*enabled=*/false);
  // The test of the local client is tied to the enabled flag as it stands after the update, which
  // is still false here.
  auto local = Update(src.id, UpdateTailscaleInput{.auth_mode = "local_cli"});
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_EQ(CLICalls(), 0u);
  EXPECT_EQ(local->tailnet, "example.com") << "the stored tailnet is kept";
  // Stored cli_binary is carried over and used for the test.
  Exec("UPDATE sources SET config = '{\"tailnet\":\"-\",\"auth_mode\":\"local_cli\",\"cli_binary\":\"C:\\\\ts.exe\"}' "
       "WHERE id = ?",
       {src.id});
  // Enabling the source does not call for a test, because the test belongs to the move into local
  // mode and the stored mode is local already.
  auto renamed = Update(src.id, UpdateTailscaleInput{.name = "desk", .enabled = true});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(CLICalls(), 0u) << "already local: no test";
  // The update decodes the stored configuration and encodes it again, so a field it does not
  // touch, such as cli_binary, has to survive the round trip. The doubled backslash is JSON's
  // escape for a single one.
  EXPECT_EQ(Row(src.id).config, R"({"tailnet":"-","auth_mode":"local_cli","cli_binary":"C:\\ts.exe"})");
  // The synchronisation builds a new adapter from the stored row, which shows that the path
  // reaches the adapter and not just the database.
  ASSERT_TRUE(manager_->SyncSource(Bg(), src.id).has_value());
  EXPECT_EQ(AdapterConfigs().back().cli_binary, "C:\\ts.exe");
}

TEST_F(TailscaleSourcesTest, UpdateRefusals) {
  SourceView src = CreateAPIKeySource("office");
  SourceView wan = CreateWANSource("home");
  // The tailnet is a number where a text is expected, so the configuration does not decode. The
  // resulting error has no kind in front of its text.
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('broken', 'broken', 'tailscale', '{\"tailnet\":5}', 0)");
  // The stored mode is checked even when the update leaves the mode alone, so a row with an
  // unknown mode refuses a change of its flag as well.
  Exec("INSERT INTO sources (id, name, type, config, enabled) "
       "VALUES ('mode', 'mode', 'tailscale', '{\"tailnet\":\"x\",\"auth_mode\":\"token\"}', 0)");
  struct Case {
    std::string id;
    UpdateTailscaleInput in;
    std::string want;
  };
  // These refusals arise while the row is read and the change worked out, before a test or a
  // transaction. The name is checked as passed, so the line break at the end of "office" is
  // refused and not trimmed away. A blank tailnet fails here because only local mode replaces it
  // with "-".
  for (const Case& c : std::vector<Case>{
           {wan.id, {.enabled = true}, "conflict error: source is not a tailscale source"},
           {"missing", {.enabled = true}, "not_found error: source not found"},
           {"broken", {.enabled = true}, "invalid persisted source config"},
           {"mode", {.enabled = true}, "validation error: unsupported tailscale auth_mode \"token\""},
           {src.id, {.auth_mode = "Cli"}, "validation error: unsupported tailscale auth_mode \"Cli\""},
           {src.id, {.name = "  "}, "validation error: source name must not be empty"},
           {src.id, {.name = "office\n"}, "validation error: source name must not contain control characters"},
           {src.id, {.tailnet = "a/b"}, "validation error: invalid tailnet"},
           {src.id, {.tailnet = " "}, "validation error: invalid tailnet"},
       }) {
    auto view = Update(c.id, c.in);
    ASSERT_FALSE(view.has_value()) << c.want;
    EXPECT_EQ(view.error().Message(), c.want);
  }
  EXPECT_EQ(Row(src.id).config, R"({"tailnet":"example.com"})");
}

}  // namespace
}  // namespace source
