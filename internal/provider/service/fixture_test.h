// The provider service over a migrated SQLite database in a temporary
// directory, a real credential store, the zone store and a fake adapter
// factory; shared by the service's tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/provider/service/service.h"
#include "internal/reconcile/reconciletest/reconciletest.h"
#include "internal/repository/test_helpers.h"
#include "internal/testing/fakeprovider/fakeprovider.h"

namespace provider::service::servicetest {

using reconcile::reconciletest::CaptureLog;
using repository::testing_helpers::Bg;
using repository::testing_helpers::ExpectKinded;
using repository::testing_helpers::TestDB;

// The stored form of an access ID and a secret.
inline std::string Envelope(std::string_view access_id, std::string_view secret) {
  // The result is dereferenced unchecked, so both arguments must be encodable, which means valid
  // UTF-8.
  return *EncodeCredentials(access_id, secret);
}

// A random source that always fails.
class BrokenRandom final : public ident::Random {
 public:
  // Fails on every call without touching the buffer, for paths that must report an error when no
  // random bytes can be had.
  errs::Status Fill(std::span<uint8_t>) override { return std::unexpected(errs::New("entropy exhausted")); }
};

// Wires a Manager to real stores over one temporary database, with only the adapters and random
// sources faked. Tests can write rows directly, call the manager, then read the rows back without
// passing through it.
class ProviderServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    credential::MasterKey key;
    key.fallback_bytes = credential::FallbackKeyFromLabel("provider-service-test");
    // Both key members end up holding the same bytes, derived from a fixed label, so the key is
    // the same in every run.
    key.bytes = key.fallback_bytes.Clone();
    auto credentials = credential::NewStoreWithOptions(
        t_.db(), key,
        credential::StoreOptions{std::make_shared<timeutil::SystemClock>(), std::make_shared<ident::FakeRandom>(9)});
    ASSERT_TRUE(credentials.has_value()) << credentials.error().Message();
    credentials_ = *credentials;
    auto providers = repository::NewProviderStore(t_.db());
    auto zones = repository::NewZoneStore(t_.db());
    // Both results are dereferenced below, so they are checked first. A fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_TRUE(providers.has_value() && zones.has_value());
    providers_ = std::make_shared<const repository::ProviderStore>(*providers);
    zone_store_ = std::make_shared<const StoreZones>(*zones);
    auto manager = NewManager(factory_, credentials_, providers_);
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    manager_ = *manager;
    manager_->SetLogger(log_.Logger());
    // Zones are attached by a setter, not by NewManager, so a test can later take them away with
    // SetZones(nullptr).
    manager_->SetZones(zone_store_);
    manager_->SetRandom(std::make_shared<ident::FakeRandom>(11));
  }

  // --- rows written without the service ---
  void SaveCredential(std::string_view id, std::string_view plaintext) const {
    // SaveTx works inside a caller's transaction, so the helper opens one and commits it before
    // any other read needs the credential.
    auto tx = t_.db()->Begin(Bg());
    ASSERT_TRUE(tx.has_value());
    auto saved = credentials_->SaveTx(Bg(), &*tx, id, plaintext);
    ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    ASSERT_TRUE(tx->Commit(Bg()).has_value());
  }
  void AddProviderRow(std::string_view id, std::string_view name, std::string_view type,
                      std::string_view credential_id, std::string_view config = "{}", bool enabled = true) const {
    // An empty credential ID is stored as NULL. A foreign key ignores NULL, whereas an empty
    // string would have to match a credential row.
    t_.Exec("INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) VALUES (?, ?, ?, ?, ?, ?)",
            {id, name, type, credential_id.empty() ? database::Arg(nullptr) : database::Arg(credential_id), config,
             enabled});
  }
  // A provider with its own credential "cred-<id>".
  void AddProvider(std::string_view id, std::string_view name, std::string_view type, std::string_view plaintext,
                   std::string_view config = "{}", bool enabled = true) const {
    const std::string credential_id = "cred-" + std::string(id);
    // The credential goes in before the provider row that refers to it, because the reference is
    // checked when that row is inserted.
    SaveCredential(credential_id, plaintext);
    AddProviderRow(id, name, type, credential_id, config, enabled);
  }
  // Gives a credential a second kind of user, so tests can show that provider operations respect
  // sources as well. The source's ID doubles as its name.
  void AddSourceUsing(std::string_view source_id, std::string_view credential_id) const {
    t_.Exec("INSERT INTO sources (id, name, type, credential_id, config) VALUES (?, ?, 'tailscale', ?, "
            R"('{"tailnet":"example.com","auth_mode":"api_key"}'))",
            {source_id, source_id, credential_id});
  }

  // --- reading back ---
  repository::DNSProvider Row(std::string_view id) const {
    // A failed lookup is recorded but does not stop the test; the caller then compares against a
    // default row.
    auto row = providers_->Get(Bg(), id);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row.value_or(repository::DNSProvider{});
  }
  std::string Plaintext(std::string_view credential_id) const {
    auto secret = credentials_->Load(Bg(), credential_id);
    EXPECT_TRUE(secret.has_value()) << secret.error().Message();
    // The text is copied out because the view would dangle once the loaded secret is destroyed on
    // return.
    return secret ? std::string(secret->view()) : std::string();
  }
  bool CredentialExists(std::string_view id) const {
    return t_.Count("SELECT COUNT(*) FROM credentials WHERE id = ?", {id}) == 1;
  }
  // Returns the encrypted bytes as stored, without opening them. Comparing them before and after a
  // call shows whether the credential was rewritten, which equal plaintext could not show.
  database::Bytes Blob(std::string_view id) const {
    database::Bytes blob;
    auto st = t_.db()->QueryRow(Bg(), "SELECT encrypted_secret FROM credentials WHERE id = ?", {id}).Scan(&blob);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return blob;
  }
  // A table name cannot be bound as a parameter, so it is formatted into the statement; pass fixed
  // names only.
  int64_t Count(std::string_view table) const { return t_.Count(fmt::format("SELECT COUNT(*) FROM {}", table)); }

  // Declaration order matters: members are destroyed in reverse, so the manager goes first and the
  // database that the stores were built on goes last.
  TestDB t_;
  std::shared_ptr<fakeprovider::FakeFactory> factory_ = std::make_shared<fakeprovider::FakeFactory>();
  std::shared_ptr<const credential::Store> credentials_;
  std::shared_ptr<const repository::ProviderStore> providers_;
  std::shared_ptr<const StoreZones> zone_store_;
  CaptureLog log_;
  std::shared_ptr<Manager> manager_;
};

}  // namespace provider::service::servicetest
