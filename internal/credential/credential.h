// The encrypted credential store and the choice of its master key.
//
// Every secret of the system is kept in the table credentials, sealed with
// AES-256-GCM under a 32-byte master key with the row's ID as associated
// data, so a blob copied under another ID does not open. The key comes from
// TAMRIK_ENCRYPTION_KEY or TAMRIK_ENCRYPTION_KEY_FILE; without either, from
// the installation's fallback key (the SHA-256 digest of its key label). The
// fallback key also serves as the legacy key while a key is configured, and
// a "credential.key" file beside the database is read as the legacy key
// while none is: rows only the legacy key opens are re-encrypted at start.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/ident/ident.h"
#include "internal/timeutil/timeutil.h"

namespace credential {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxSecretSize = 65536;

inline constexpr std::string_view kEnvKey = "TAMRIK_ENCRYPTION_KEY";
inline constexpr std::string_view kEnvKeyFile = "TAMRIK_ENCRYPTION_KEY_FILE";
// The installation's fallback key label; overrides the configured label.
inline constexpr std::string_view kEnvKeyLabel = "TAMRIK_ENCRYPTION_KEY_LABEL";
// Files beside the database: the legacy key (read only, never written) and
// the label generated for an installation that configures none.
inline constexpr std::string_view kLegacyKeyFile = "credential.key";
inline constexpr std::string_view kKeyLabelFile = "credential.label";

// Secret bytes that are overwritten with zeros when destroyed or replaced.
class Secret {
 public:
  Secret() = default;
  // Takes the bytes and wipes what the moved-from string keeps of them.
  explicit Secret(std::string&& bytes) { Take(bytes); }
  Secret(const uint8_t* data, size_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}
  Secret(Secret&& other) noexcept { Take(other.bytes_); }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  // An explicit copy.
  Secret Clone() const { return Secret(std::string(bytes_)); }
  // Overwrites the bytes (the whole buffer) with zeros and empties it.
  void Wipe();

  std::string_view view() const { return bytes_; }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void Take(std::string& from) noexcept;

  std::string bytes_;
};

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Safe for concurrent
// use: every operation works on its own cipher context.
class AesGcm {
 public:
  // Fails with "credential key must contain 32 bytes" for another length.
  static errs::Result<AesGcm> New(std::span<const uint8_t> key);

  // The ciphertext followed by the tag.
  errs::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> associated) const;
  // The plaintext of ciphertext-with-tag; "message authentication failed"
  // when the tag, the nonce, the key or the associated data do not match.
  errs::Result<Secret> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                            std::span<const uint8_t> associated) const;

 private:
  explicit AesGcm(Secret key) : key_(std::make_shared<Secret>(std::move(key))) {}
  std::shared_ptr<const Secret> key_;
};

// The chosen key material.
struct MasterKey {
  Secret bytes;           // the master key, 32 bytes
  Secret legacy_bytes;    // the key of "credential.key", or empty
  Secret fallback_bytes;  // the installation's fallback key, 32 bytes
};

// Where the installation's fallback key label comes from.
struct KeyLabelOptions {
  // The label of the configuration file; empty when none is configured.
  std::string configured_label;
  // Draws a new label when neither the environment nor the configuration
  // gives one and no label file exists; null uses the system's source.
  ident::Random* random = nullptr;
};

// Decodes a standard Base64 key (padding required, line breaks skipped)
// of exactly 32 bytes; source names the origin in messages.
errs::Result<Secret> DecodeKey(std::string_view text, std::string_view source);

// The SHA-256 digest of label.
Secret FallbackKeyFromLabel(std::string_view label);

// Resolves the installation's fallback key label: TAMRIK_ENCRYPTION_KEY_LABEL
// when present, else the configured label; when both are blank, the label
// kept in "credential.label" beside the database, generated (32 random
// bytes as hex, mode 0600) when the file does not exist yet. With a blank
// database path a generated label is kept in memory only.
errs::Result<Secret> ResolveKeyLabel(std::string_view database_path, const env::Env* env,
                                     const KeyLabelOptions& options);

// Chooses the key material. env may be null (no variable is set).
errs::Result<MasterKey> LoadMasterKey(std::string_view database_path, const env::Env* env,
                                      const KeyLabelOptions& options = {});

// Whether at least one credential row exists.
errs::Result<bool> HasStoredCredentials(const ctx::Context& c, database::DB* db);

class Store;

struct StoreOptions {
  std::shared_ptr<const timeutil::Clock> clock;
  std::shared_ptr<ident::Random> random;
};

// A store over db with the system clock and the secure random source.
errs::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::DB> db,
                                              const MasterKey& key);
errs::Result<std::shared_ptr<Store>> NewStoreWithOptions(std::shared_ptr<database::DB> db,
                                                         const MasterKey& key,
                                                         StoreOptions options);

// The credential store. Immutable after construction and shared by every
// task. Code inside a transaction uses the Tx operations.
class Store {
 public:
  // Encrypts and upserts inside the caller's transaction; created_at of an
  // existing row is kept.
  errs::Status SaveTx(const ctx::Context& c, database::Tx* tx, std::string_view id,
                      std::string_view secret) const;
  // Reads and decrypts; the secret is wiped when the result is destroyed.
  errs::Result<Secret> Load(const ctx::Context& c, std::string_view id) const;
  errs::Result<Secret> LoadTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Deletes the row; a missing row is no error.
  errs::Status DeleteTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Re-encrypts under the master key every row that only the legacy key
  // opens. Failures to rewrite a row are left for the next start.
  errs::Status ValidateStoredCredentials(const ctx::Context& c) const;

 private:
  friend errs::Result<std::shared_ptr<Store>> NewStoreWithOptions(std::shared_ptr<database::DB>,
                                                                  const MasterKey&, StoreOptions);
  Store(std::shared_ptr<database::DB> db, AesGcm primary, AesGcm legacy, StoreOptions options)
      : db_(std::move(db)),
        primary_(std::move(primary)),
        legacy_(std::move(legacy)),
        clock_(std::move(options.clock)),
        random_(std::move(options.random)) {}

  errs::Status Save(const ctx::Context& c, database::Executor& ex, std::string_view id,
                    std::string_view secret) const;
  errs::Result<Secret> LoadFrom(const ctx::Context& c, database::Executor& ex,
                                std::string_view id) const;
  errs::Result<std::vector<uint8_t>> Encrypt(std::string_view id, std::string_view secret) const;
  errs::Result<Secret> Decrypt(std::string_view id, std::span<const uint8_t> blob) const;

  std::shared_ptr<database::DB> db_;
  AesGcm primary_;
  AesGcm legacy_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<ident::Random> random_;
};

}  // namespace credential
