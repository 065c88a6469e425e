#include "internal/credential/credential.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"

namespace credential {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ctx::Context Bg() { return ctx::Context::Background(); }

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

env::MapEnv Vars(std::map<std::string, std::string, std::less<>> values) {
  return env::MapEnv(std::move(values));
}

std::string ToHex(std::span<const uint8_t> bytes) { return ident::HexEncode(bytes); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-cred-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string db_path() const { return (path_ / "quorel.db").string(); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

// Base64 of 32 bytes 0x01..0x20.
constexpr std::string_view kKeyA = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// Base64 of 32 bytes 0xff.
constexpr std::string_view kKeyB = "//////////////////////////////////////////8=";

TEST(SecretTest, MovesCopiesAndWipes) {
  Secret a(std::string("short"));
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.view(), "short");
  Secret c = b.Clone();
  b.Wipe();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.view(), "short");
  Secret d(std::string(100, 'x'));
  d = std::move(c);
  EXPECT_EQ(d.view(), "short");
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
}

// Published AES-256-GCM test cases (McGrew and Viega, "The Galois/Counter
// Mode of Operation", test cases 13 to 16).
TEST(AesGcmTest, PublishedTestVectors) {
  struct Vector {
    const char* name;
    std::string_view key, iv, plaintext, aad, ciphertext, tag;
  };
  const std::string_view k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string_view p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b391aafd255";
  const std::string_view c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
      "c5f61e6393ba7a0abcc9f662898015ad";
  const Vector vectors[] = {
      {"case 13", std::string_view("0000000000000000000000000000000000000000000000000000000000000000"),
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"case 15", k16, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {"case 16", k16, "cafebabefacedbaddecaf888", p15.substr(0, 120),
       "feedfacedeadbeeffeedfacedeadbeefabaddad2", c15.substr(0, 120),
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto key = Hex(v.key);
    auto gcm = AesGcm::New(key);
    ASSERT_TRUE(gcm.has_value());
    auto sealed = gcm->Seal(Hex(v.iv), Hex(v.plaintext), Hex(v.aad));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(ToHex(*sealed), std::string(v.ciphertext) + std::string(v.tag));
    auto opened = gcm->Open(Hex(v.iv), *sealed, Hex(v.aad));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(ToHex(opened->bytes()), v.plaintext);

    auto tampered = *sealed;
    tampered.back() ^= 1;
    auto refused = gcm->Open(Hex(v.iv), tampered, Hex(v.aad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "cipher: message authentication failed");
  }
  EXPECT_FALSE(AesGcm::New(Hex("0011")).has_value());
}

TEST(DecodeKeyTest, Cases) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(kKeyA), ""},
      {std::string(kKeyA) + "\n", ""},
      {"  " + std::string(kKeyA) + "\r\n", ""},
      {std::string(kKeyA.substr(0, 20)) + "\r\n" + std::string(kKeyA.substr(20)), ""},
      // URL-safe alphabet.
      {"_________________________________________8=",
       "decode encryption key from TAMRIK_ENCRYPTION_KEY: illegal base64 data at input byte 0"},
      // Padding left out.
      {std::string(kKeyA.substr(0, 43)), "decode encryption key from TAMRIK_ENCRYPTION_KEY: "},
      {"", "encryption key from TAMRIK_ENCRYPTION_KEY must contain 32 bytes"},
      {"AAECAwQFBgcICQoLDA0ODw==", "encryption key from TAMRIK_ENCRYPTION_KEY must contain 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = DecodeKey(c.text, kEnvKey);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      EXPECT_EQ(key->size(), 32u);
      EXPECT_EQ(static_cast<int>(key->bytes()[0]), 1);
      EXPECT_EQ(static_cast<int>(key->bytes()[31]), 32);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_THAT(key.error().Message(), StartsWith(c.error));
    }
  }
}

TEST(LoadMasterKeyTest, EnvironmentChoices) {
  TempDir tmp;
  tmp.Write("sixteen.key", "AAECAwQFBgcICQoLDA0ODw==\n");
  tmp.Write("good.key", std::string(kKeyB) + "\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::string error;
  };
  const Case cases[] = {
      {"empty key", {{"TAMRIK_ENCRYPTION_KEY", ""}},
       "encryption key from TAMRIK_ENCRYPTION_KEY must contain 32 bytes"},
      {"both empty", {{"TAMRIK_ENCRYPTION_KEY", ""}, {"TAMRIK_ENCRYPTION_KEY_FILE", ""}},
       "only one encryption key source may be configured"},
      {"missing file", {{"TAMRIK_ENCRYPTION_KEY_FILE", (tmp.path() / "nope.key").string()}},
       "read encryption key file: open " + (tmp.path() / "nope.key").string() +
           ": No such file or directory"},
      {"short file", {{"TAMRIK_ENCRYPTION_KEY_FILE", (tmp.path() / "sixteen.key").string()}},
       "encryption key from TAMRIK_ENCRYPTION_KEY_FILE must contain 32 bytes"},
      {"key", {{"TAMRIK_ENCRYPTION_KEY", std::string(kKeyA)}}, ""},
      {"key file", {{"TAMRIK_ENCRYPTION_KEY_FILE", (tmp.path() / "good.key").string()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env::MapEnv vars(c.vars);
    vars.Set(std::string(kEnvKeyLabel), "test-label");
    auto key = LoadMasterKey(tmp.db_path(), &vars);
    if (!c.error.empty()) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(key->bytes.size(), 32u);
    EXPECT_TRUE(key->legacy_bytes.empty());
    EXPECT_EQ(key->fallback_bytes.view(), FallbackKeyFromLabel("test-label").view());
    EXPECT_NE(key->bytes.view(), key->fallback_bytes.view());
  }
}

TEST(LoadMasterKeyTest, LegacyKeyFileBesideTheDatabase) {
  TempDir tmp;
  env::MapEnv vars = Vars({{"TAMRIK_ENCRYPTION_KEY_LABEL", "label"}});
  tmp.Write("credential.key", "not base64 at all");
  auto bad = LoadMasterKey(tmp.db_path(), &vars);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(bad->legacy_bytes.empty());
  EXPECT_EQ(bad->bytes.view(), FallbackKeyFromLabel("label").view());

  tmp.Write("credential.key", std::string(kKeyA) + "\n");
  auto good = LoadMasterKey(tmp.db_path(), &vars);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->legacy_bytes.view(), DecodeKey(kKeyA, "x")->view());
  EXPECT_EQ(good->bytes.view(), FallbackKeyFromLabel("label").view());

  // A configured key does not read the legacy file.
  vars.Set("TAMRIK_ENCRYPTION_KEY", std::string(kKeyB));
  auto configured = LoadMasterKey(tmp.db_path(), &vars);
  ASSERT_TRUE(configured.has_value());
  EXPECT_TRUE(configured->legacy_bytes.empty());

  // A blank database path reads no file.
  env::MapEnv only_label = Vars({{"TAMRIK_ENCRYPTION_KEY_LABEL", "label"}});
  auto blank = LoadMasterKey("  ", &only_label);
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->legacy_bytes.empty());
}

TEST(KeyLabelTest, EnvironmentThenConfigurationThenInstallationFile) {
  TempDir tmp;
  env::MapEnv with_env = Vars({{"TAMRIK_ENCRYPTION_KEY_LABEL", "from-env"}});
  auto env_label = ResolveKeyLabel(tmp.db_path(), &with_env, {.configured_label = "from-config"});
  ASSERT_TRUE(env_label.has_value());
  EXPECT_EQ(env_label->view(), "from-env");

  env::MapEnv none;
  auto config_label = ResolveKeyLabel(tmp.db_path(), &none, {.configured_label = "from-config"});
  ASSERT_TRUE(config_label.has_value());
  EXPECT_EQ(config_label->view(), "from-config");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "credential.label"));

  // Nothing configured: a label is drawn once and kept beside the database.
  ident::FakeRandom random(7);
  auto first = ResolveKeyLabel(tmp.db_path(), &none, {.configured_label = "", .random = &random});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "credential.label").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ident::FakeRandom other(8);
  auto second = ResolveKeyLabel(tmp.db_path(), nullptr, {.configured_label = "", .random = &other});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->view(), first->view());
  // An environment variable present with an empty value configures nothing.
  env::MapEnv empty = Vars({{"TAMRIK_ENCRYPTION_KEY_LABEL", ""}});
  auto third = ResolveKeyLabel(tmp.db_path(), &empty, {});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->view(), first->view());

  // An emptied label file is refused instead of being replaced.
  tmp.Write("credential.label", "\n");
  auto emptied = ResolveKeyLabel(tmp.db_path(), &none, {});
  ASSERT_FALSE(emptied.has_value());
  EXPECT_THAT(emptied.error().Message(), StartsWith("read encryption key label file: "));

  // Without a database path the label lives in memory only.
  auto memory = ResolveKeyLabel("", &none, {.configured_label = "", .random = &random});
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->size(), 64u);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open(Bg(), tmp_.db_path());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(Bg(), db_.get()).has_value());
  }

  MasterKey Key(std::string_view configured, std::string_view legacy = "",
                std::string_view label = "installation-label") {
    MasterKey key;
    key.fallback_bytes = FallbackKeyFromLabel(label);
    key.bytes = configured.empty() ? key.fallback_bytes.Clone() : std::move(*DecodeKey(configured, "test"));
    if (!legacy.empty()) key.legacy_bytes = std::move(*DecodeKey(legacy, "test"));
    return key;
  }

  std::shared_ptr<Store> MakeStore(const MasterKey& key) {
    auto store = NewStoreWithOptions(db_, key, StoreOptions{clock_, std::make_shared<ident::FakeRandom>(3)});
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? *store : nullptr;
  }

  errs::Status Save(Store& store, std::string_view id, std::string_view secret) {
    auto tx = db_->Begin(Bg());
    if (!tx) return std::unexpected(tx.error());
    if (auto st = store.SaveTx(Bg(), &*tx, id, secret); !st) return st;
    return tx->Commit(Bg());
  }

  database::Bytes Blob(std::string_view id) {
    database::Bytes blob;
    EXPECT_TRUE(db_->QueryRow(Bg(), "SELECT encrypted_secret FROM credentials WHERE id = ?", {id}).Scan(&blob));
    return blob;
  }

  TempDir tmp_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(
      timeutil::Time(std::chrono::seconds(1767225600)) + std::chrono::nanoseconds(500));
};

TEST_F(StoreTest, RoundTripBindsTheID) {
  auto store = MakeStore(Key(kKeyA));
  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(Save(*store, id, "{\"version\":1,\"secret\":\"s3cret\"}"));
  auto loaded = store->Load(Bg(), id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->view(), "{\"version\":1,\"secret\":\"s3cret\"}");

  database::Bytes blob = Blob(id);
  ASSERT_EQ(blob.size(), 12u + 31u + 16u);
  // The blob does not contain the secret in clear.
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("s3cret"), std::string::npos);

  // Opening it by hand with the ID as associated data works...
  auto gcm = AesGcm::New(DecodeKey(kKeyA, "k")->bytes());
  auto direct = gcm->Open(std::span(blob).first(12), std::span(blob).subspan(12),
                          std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
  ASSERT_TRUE(direct.has_value());

  // ...and the same blob under another ID does not open.
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO credentials VALUES ('other', ?, 't', 't')", {blob}));
  auto copied = store->Load(Bg(), "other");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().Message(), "decrypt credential: credential ciphertext cannot be decrypted");
  EXPECT_EQ(apperror::KindOf(copied.error()), "internal");

  auto tx = db_->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  auto in_tx = store->LoadTx(Bg(), &*tx, id);
  ASSERT_TRUE(in_tx.has_value());
  EXPECT_EQ(in_tx->size(), 31u);
}

TEST_F(StoreTest, SizesIDsAndMissingRows) {
  auto store = MakeStore(Key(""));
  ASSERT_TRUE(Save(*store, "max", std::string(65536, 'x')));
  EXPECT_EQ(store->Load(Bg(), "max")->size(), 65536u);

  struct Case {
    std::string id;
    std::string secret;
    std::string want;
  };
  const Case cases[] = {
      {"big", std::string(65537, 'x'), "credential secret must contain 1 to 65536 bytes"},
      {"none", "", "credential secret must contain 1 to 65536 bytes"},
      {"", "x", "credential ID must not be empty"},
  };
  for (const auto& c : cases) {
    auto st = Save(*store, c.id, c.secret);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(apperror::KindOf(st.error()), "validation");
    EXPECT_EQ(apperror::DetailText(st.error()), c.want);
  }

  auto missing = store->Load(Bg(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(apperror::KindOf(missing.error()), "not_found");
  EXPECT_EQ(apperror::DetailText(missing.error()), "credential not found");
  auto empty = store->Load(Bg(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(apperror::KindOf(empty.error()), "validation");

  for (auto st : {store->SaveTx(Bg(), nullptr, "a", "b"), store->DeleteTx(Bg(), nullptr, "a")}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "credential transaction must not be nil");
  }
  auto load_nil = store->LoadTx(Bg(), nullptr, "a");
  ASSERT_FALSE(load_nil.has_value());
  EXPECT_EQ(load_nil.error().Message(), "credential transaction must not be nil");
}

TEST_F(StoreTest, SavingAgainKeepsCreatedAtAndDrawsANewNonce) {
  auto store = MakeStore(Key(kKeyA));
  ASSERT_TRUE(Save(*store, "c1", "same"));
  database::Bytes first = Blob("c1");
  clock_->Advance(std::chrono::seconds(90));
  ASSERT_TRUE(Save(*store, "c1", "same"));
  EXPECT_NE(Blob("c1"), first);
  std::string created, updated;
  ASSERT_TRUE(db_->QueryRow(Bg(), "SELECT created_at, updated_at FROM credentials WHERE id = 'c1'")
                  .Scan(&created, &updated));
  EXPECT_EQ(created, "2026-01-01T00:00:00.0000005Z");
  EXPECT_EQ(updated, "2026-01-01T00:01:30.0000005Z");
}

TEST_F(StoreTest, DeleteRefusesReferencedRowsAndIgnoresMissingOnes) {
  auto store = MakeStore(Key(kKeyA));
  ASSERT_TRUE(Save(*store, "c1", "secret"));
  ASSERT_TRUE(db_->Exec(Bg(), "INSERT INTO sources (id, name, type, credential_id) VALUES ('s1', 'n', 'tailscale', 'c1')"));
  auto tx = db_->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  auto refused = store->DeleteTx(Bg(), &*tx, "c1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "delete credential: FOREIGN KEY constraint failed");
  EXPECT_TRUE(store->DeleteTx(Bg(), &*tx, "missing").has_value());
  auto empty = store->DeleteTx(Bg(), &*tx, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(apperror::KindOf(empty.error()), "validation");
  ASSERT_TRUE(tx->Commit(Bg()));
}

TEST_F(StoreTest, ConstructorRefusals) {
  struct Case {
    std::shared_ptr<database::DB> db;
    MasterKey key;
    StoreOptions options;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({nullptr, Key(kKeyA), {clock_, std::make_shared<ident::FakeRandom>()},
                   "credential database must not be nil"});
  MasterKey short_key;
  short_key.bytes = Secret("short");
  cases.push_back({db_, std::move(short_key), {clock_, std::make_shared<ident::FakeRandom>()},
                   "credential key must contain 32 bytes"});
  cases.push_back({db_, Key(kKeyA), {nullptr, std::make_shared<ident::FakeRandom>()},
                   "credential clock must not be nil"});
  for (auto& c : cases) {
    auto store = NewStoreWithOptions(c.db, c.key, c.options);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(), c.want);
  }
  auto nil = HasStoredCredentials(Bg(), nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "credential database must not be nil");
}

TEST_F(StoreTest, LegacyKeyFileRowsAreReencryptedUnderTheFallbackKey) {
  // Rows written under the key of "credential.key".
  auto old_store = MakeStore(Key(kKeyB));
  ASSERT_TRUE(Save(*old_store, "a", "alpha"));
  ASSERT_TRUE(Save(*old_store, "b", "beta"));
  // A row nobody can read any more.
  auto foreign = MakeStore(Key(kKeyA));
  ASSERT_TRUE(Save(*foreign, "z", "lost"));
  database::Bytes lost = Blob("z");
  EXPECT_TRUE(*HasStoredCredentials(Bg(), db_.get()));

  // Start without a configured key, with the file beside the database.
  tmp_.Write("credential.key", std::string(kKeyB) + "\n");
  env::MapEnv vars = Vars({{"TAMRIK_ENCRYPTION_KEY_LABEL", "installation-label"}});
  auto key = LoadMasterKey(tmp_.db_path(), &vars);
  ASSERT_TRUE(key.has_value());
  auto store = MakeStore(*key);
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(store->ValidateStoredCredentials(Bg()).has_value());

  // Every readable row now opens with the fallback key alone.
  auto fallback_only = MakeStore(Key(""));
  EXPECT_EQ(fallback_only->Load(Bg(), "a")->view(), "alpha");
  EXPECT_EQ(fallback_only->Load(Bg(), "b")->view(), "beta");
  EXPECT_FALSE(fallback_only->Load(Bg(), "z").has_value());
  EXPECT_EQ(Blob("z"), lost);
  std::string created, updated;
  ASSERT_TRUE(db_->QueryRow(Bg(), "SELECT created_at, updated_at FROM credentials WHERE id = 'a'")
                  .Scan(&created, &updated));
  EXPECT_NE(created, updated);
  // The legacy file is left as it was.
  std::ifstream in(tmp_.path() / "credential.key");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(kKeyB) + "\n");
}

TEST_F(StoreTest, FallbackRowsAreReencryptedUnderAConfiguredKey) {
  auto unconfigured = MakeStore(Key(""));
  ASSERT_TRUE(Save(*unconfigured, "a", "alpha"));
  auto configured = MakeStore(Key(kKeyA));
  // Readable at once through the legacy cipher...
  EXPECT_EQ(configured->Load(Bg(), "a")->view(), "alpha");
  ASSERT_TRUE(configured->ValidateStoredCredentials(Bg()).has_value());
  // ...and after the start only the configured key is needed.
  MasterKey only_a;
  only_a.bytes = std::move(*DecodeKey(kKeyA, "k"));
  only_a.fallback_bytes = FallbackKeyFromLabel("another installation");
  EXPECT_EQ(MakeStore(only_a)->Load(Bg(), "a")->view(), "alpha");
  EXPECT_FALSE(unconfigured->Load(Bg(), "a").has_value());
}

}  // namespace
}  // namespace credential
