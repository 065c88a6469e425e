#include "internal/credential/credential.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/text/text.h"

namespace credential {

namespace detail_credential {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

errs::Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, errs::New(std::move(message)));
}

// The system's error text for a failed file operation, as "op path: reason".
errs::Error FileError(std::string_view op, const std::string& path, int err) {
  return errs::Newf("{} {}: {}", op, path, std::strerror(err));
}

// Reads a whole file into a Secret (key material).
errs::Result<Secret> ReadSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::Fail(FileError("open", path, errno));
  std::string content;
  std::array<char, 4096> buf{};
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf.data(), buf.size());
      Secret wipe(std::move(content));
      return errs::Fail(FileError("read", path, err));
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > content.capacity()) {
      // Grow by hand so no stale copy of the bytes is left behind.
      std::string bigger;
      bigger.reserve((content.size() + static_cast<size_t>(n)) * 2);
      bigger.append(content);
      Secret wipe(std::move(content));
      content = std::move(bigger);
    }
    content.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buf.data(), buf.size());
  return Secret(std::move(content));
}

int Base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Standard Base64 with required padding; carriage returns and line feeds
// are skipped. The error names the offset of the first bad input byte.
errs::Result<Secret> DecodeBase64(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::array<int, 4> quad{};
  size_t have = 0;
  size_t pads = 0;
  size_t last_offset = 0;
  auto fail = [&](size_t offset) {
    Secret wipe(std::move(out));
    OPENSSL_cleanse(quad.data(), sizeof(quad));
    return errs::Fail(errs::Newf("illegal base64 data at input byte {}", offset));
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    if (ch == '\r' || ch == '\n') continue;
    last_offset = i;
    if (pads > 0) {
      // After padding only the rest of the padding may follow.
      if (ch != '=' || have == 0) return fail(i);
      ++pads;
      ++have;
      if (pads > 2) return fail(i);
      if (have == 4) have = 0;
      continue;
    }
    if (ch == '=') {
      if (have < 2) return fail(i);
      pads = 1;
      ++have;
      if (have == 4) have = 0;
      continue;
    }
    int v = Base64Value(ch);
    if (v < 0) return fail(i);
    quad[have++] = v;
    if (have == 4) {
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<char>(((quad[1] & 0xf) << 4) | (quad[2] >> 2)));
      out.push_back(static_cast<char>(((quad[2] & 0x3) << 6) | quad[3]));
      have = 0;
    }
  }
  if (pads > 0) {
    if (have != 0) return fail(in.size());
    // The padded quad: 2 or 3 data characters were collected before "=".
    size_t data_chars = 4 - pads;
    out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
    if (data_chars == 3) out.push_back(static_cast<char>(((quad[1] & 0xf) << 4) | (quad[2] >> 2)));
  } else if (have != 0) {
    return fail(have == 1 ? last_offset : in.size());
  }
  OPENSSL_cleanse(quad.data(), sizeof(quad));
  return Secret(std::move(out));
}

std::string JoinBesideDatabase(std::string_view database_path, std::string_view name) {
  std::filesystem::path dir = std::filesystem::path(std::string(database_path)).parent_path();
  if (dir.empty()) dir = ".";
  return (dir / std::string(name)).string();
}

// Writes a new file with mode 0600; fails with EEXIST when it exists.
errs::Status WritePrivateFileExclusive(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(FileError("open", path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(FileError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(FileError("write", path, err));
  }
  return {};
}

// The label kept in the label file, created when missing.
errs::Result<Secret> LabelFromFile(const std::string& path, ident::Random& random) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return errs::Fail(errs::Wrap(FileError("stat", path, errno), "read encryption key label file"));
    }
    std::array<uint8_t, 32> raw{};
    if (auto drawn = random.Fill(raw); !drawn) {
      return errs::Fail(errs::Wrap(drawn.error(), "generate encryption key label"));
    }
    Secret label(ident::HexEncode(raw));
    OPENSSL_cleanse(raw.data(), raw.size());
    auto written = WritePrivateFileExclusive(path, label.view());
    if (written) return label;
    if (::stat(path.c_str(), &st) != 0) {
      // Not a lost race with another process: a real failure.
      return errs::Fail(errs::Wrap(written.error(), "write encryption key label file"));
    }
  }
  auto content = ReadSecretFile(path);
  if (!content) return errs::Fail(errs::Wrap(content.error(), "read encryption key label file"));
  std::string_view trimmed = text::TrimSpace(content->view());
  if (trimmed.empty()) {
    // Never replace a label silently: rows written under it would be lost.
    return errs::Fail(errs::Newf("read encryption key label file: {} is empty", path));
  }
  return Secret(std::string(trimmed));
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace detail_credential

namespace dc = detail_credential;

// --- Secret ---

namespace detail_credential {

// Zeros a string's whole buffer, including bytes past its size that a
// short (in-object) string keeps after being moved from.
void CleanseBuffer(std::string& s) noexcept {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace detail_credential

void Secret::Take(std::string& from) noexcept {
  bytes_ = std::move(from);
  dc::CleanseBuffer(from);
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    Take(other.bytes_);
  }
  return *this;
}

void Secret::Wipe() { dc::CleanseBuffer(bytes_); }

// --- AES-256-GCM ---

errs::Result<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) {
    return errs::Fail(errs::Newf("credential key must contain {} bytes", kKeySize));
  }
  return AesGcm(Secret(key.data(), key.size()));
}

errs::Result<std::vector<uint8_t>> AesGcm::Seal(std::span<const uint8_t> nonce,
                                                std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> associated) const {
  if (nonce.size() != kNonceSize) return errs::Fail(errs::New("cipher: incorrect nonce length"));
  dc::CipherCtx c(EVP_CIPHER_CTX_new());
  if (c == nullptr) return errs::Fail(errs::New("create credential AEAD: out of memory"));
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key_->bytes().data(), nonce.data()) != 1) {
    return errs::Fail(errs::New("create credential AEAD: cipher initialisation failed"));
  }
  if (!associated.empty() &&
      EVP_EncryptUpdate(c.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) != 1) {
    return errs::Fail(errs::New("cipher: associated data rejected"));
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return errs::Fail(errs::New("cipher: encryption failed"));
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(c.get(), out.data() + written, &len) != 1) {
    return errs::Fail(errs::New("cipher: encryption failed"));
  }
  written += len;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + written) != 1) {
    return errs::Fail(errs::New("cipher: tag computation failed"));
  }
  out.resize(static_cast<size_t>(written) + kTagSize);
  return out;
}

errs::Result<Secret> AesGcm::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                  std::span<const uint8_t> associated) const {
  static const errs::Error kAuthFailed = errs::New("cipher: message authentication failed");
  if (nonce.size() != kNonceSize) return errs::Fail(errs::New("cipher: incorrect nonce length"));
  if (sealed.size() < kTagSize) return errs::Fail(kAuthFailed);
  size_t body = sealed.size() - kTagSize;
  dc::CipherCtx c(EVP_CIPHER_CTX_new());
  if (c == nullptr) return errs::Fail(errs::New("create credential AEAD: out of memory"));
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key_->bytes().data(), nonce.data()) != 1) {
    return errs::Fail(errs::New("create credential AEAD: cipher initialisation failed"));
  }
  int len = 0;
  if (!associated.empty() &&
      EVP_DecryptUpdate(c.get(), nullptr, &len, associated.data(), static_cast<int>(associated.size())) != 1) {
    return errs::Fail(kAuthFailed);
  }
  std::string plain(body, '\0');
  Secret guard;  // wipes the plaintext on every failure path
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(c.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, sealed.data(),
                          static_cast<int>(body)) != 1) {
      guard = Secret(std::move(plain));
      return errs::Fail(kAuthFailed);
    }
    written = len;
  }
  std::array<uint8_t, kTagSize> tag{};
  std::copy(sealed.begin() + static_cast<ptrdiff_t>(body), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<uint8_t*>(plain.data()) + written, &len) != 1) {
    guard = Secret(std::move(plain));
    return errs::Fail(kAuthFailed);
  }
  return Secret(std::move(plain));
}

// --- key material ---

errs::Result<Secret> DecodeKey(std::string_view text, std::string_view source) {
  auto decoded = dc::DecodeBase64(text::TrimSpace(text));
  if (!decoded) {
    return errs::Fail(errs::Wrap(decoded.error(), fmt::format("decode encryption key from {}", source)));
  }
  if (decoded->size() != kKeySize) {
    return errs::Fail(errs::Newf("encryption key from {} must contain {} bytes", source, kKeySize));
  }
  return decoded->Clone();
}

Secret FallbackKeyFromLabel(std::string_view label) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(label.data()), label.size(), digest.data());
  Secret key(digest.data(), digest.size());
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

errs::Result<Secret> ResolveKeyLabel(std::string_view database_path, const env::Env* env,
                                     const KeyLabelOptions& options) {
  std::optional<std::string> from_env = env != nullptr ? env->Lookup(kEnvKeyLabel) : std::nullopt;
  Secret label(from_env ? std::move(*from_env) : std::string(options.configured_label));
  if (!text::TrimSpace(label.view()).empty()) return label;

  ident::SecureRandom system_random;
  ident::Random& random = options.random != nullptr ? *options.random : system_random;
  if (text::TrimSpace(database_path).empty()) {
    std::array<uint8_t, 32> raw{};
    if (auto drawn = random.Fill(raw); !drawn) {
      return errs::Fail(errs::Wrap(drawn.error(), "generate encryption key label"));
    }
    Secret generated(ident::HexEncode(raw));
    OPENSSL_cleanse(raw.data(), raw.size());
    return generated;
  }
  return dc::LabelFromFile(dc::JoinBesideDatabase(database_path, kKeyLabelFile), random);
}

errs::Result<MasterKey> LoadMasterKey(std::string_view database_path, const env::Env* env,
                                      const KeyLabelOptions& options) {
  std::optional<std::string> key_value = env != nullptr ? env->Lookup(kEnvKey) : std::nullopt;
  std::optional<std::string> key_file = env != nullptr ? env->Lookup(kEnvKeyFile) : std::nullopt;
  Secret key_text(key_value.value_or(""));
  if (key_value) OPENSSL_cleanse(key_value->data(), key_value->size());
  if (key_value && key_file) {
    return errs::Fail(errs::New("only one encryption key source may be configured"));
  }

  auto label = ResolveKeyLabel(database_path, env, options);
  if (!label) return errs::Fail(label.error());
  MasterKey key;
  key.fallback_bytes = FallbackKeyFromLabel(label->view());

  if (key_value) {
    auto decoded = DecodeKey(key_text.view(), kEnvKey);
    if (!decoded) return errs::Fail(decoded.error());
    key.bytes = std::move(*decoded);
    return key;
  }
  if (key_file) {
    auto content = dc::ReadSecretFile(*key_file);
    if (!content) return errs::Fail(errs::Wrap(content.error(), "read encryption key file"));
    auto decoded = DecodeKey(content->view(), kEnvKeyFile);
    if (!decoded) return errs::Fail(decoded.error());
    key.bytes = std::move(*decoded);
    return key;
  }
  key.bytes = key.fallback_bytes.Clone();
  if (!text::TrimSpace(database_path).empty()) {
    auto content = dc::ReadSecretFile(dc::JoinBesideDatabase(database_path, kLegacyKeyFile));
    if (content) {
      auto decoded = DecodeKey(content->view(), kLegacyKeyFile);
      if (decoded) key.legacy_bytes = std::move(*decoded);
    }
  }
  return key;
}

errs::Result<bool> HasStoredCredentials(const ctx::Context& c, database::DB* db) {
  if (db == nullptr) return errs::Fail(errs::New("credential database must not be nil"));
  bool exists = false;
  if (auto st = db->QueryRow(c, "SELECT EXISTS(SELECT 1 FROM credentials)").Scan(&exists); !st) {
    return errs::Fail(errs::Wrap(st.error(), "check stored credentials"));
  }
  return exists;
}

// --- store ---

errs::Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::DB> db, const MasterKey& key) {
  return NewStoreWithOptions(std::move(db), key,
                             StoreOptions{std::make_shared<timeutil::SystemClock>(),
                                          std::make_shared<ident::SecureRandom>()});
}

errs::Result<std::shared_ptr<Store>> NewStoreWithOptions(std::shared_ptr<database::DB> db,
                                                         const MasterKey& key, StoreOptions options) {
  if (db == nullptr) return errs::Fail(errs::New("credential database must not be nil"));
  const Secret& primary_key = key.bytes.empty() ? key.fallback_bytes : key.bytes;
  if (primary_key.size() != kKeySize) {
    return errs::Fail(errs::Newf("credential key must contain {} bytes", kKeySize));
  }
  if (options.clock == nullptr) return errs::Fail(errs::New("credential clock must not be nil"));
  if (options.random == nullptr) return errs::Fail(errs::New("credential random source must not be nil"));
  auto primary = AesGcm::New(primary_key.bytes());
  if (!primary) return errs::Fail(errs::Wrap(primary.error(), "create credential cipher"));
  const Secret* legacy_key = &primary_key;
  if (key.legacy_bytes.size() == kKeySize) {
    legacy_key = &key.legacy_bytes;
  } else if (key.fallback_bytes.size() == kKeySize) {
    legacy_key = &key.fallback_bytes;
  }
  auto legacy = AesGcm::New(legacy_key->bytes());
  if (!legacy) return errs::Fail(errs::Wrap(legacy.error(), "create credential cipher"));
  return std::shared_ptr<Store>(
      new Store(std::move(db), std::move(*primary), std::move(*legacy), std::move(options)));
}

errs::Result<std::vector<uint8_t>> Store::Encrypt(std::string_view id, std::string_view secret) const {
  std::array<uint8_t, kNonceSize> nonce{};
  if (auto drawn = random_->Fill(nonce); !drawn) return errs::Fail(drawn.error());
  auto sealed = primary_.Seal(nonce, dc::AsBytes(secret), dc::AsBytes(id));
  if (!sealed) return errs::Fail(sealed.error());
  std::vector<uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

namespace detail_credential {

errs::Result<Secret> OpenWith(const AesGcm* cipher, std::string_view id, std::span<const uint8_t> blob) {
  if (cipher == nullptr) return errs::Fail(errs::New("cipher is nil"));
  if (blob.size() < kNonceSize) return errs::Fail(errs::New("credential ciphertext is too short"));
  return cipher->Open(blob.first(kNonceSize), blob.subspan(kNonceSize), AsBytes(id));
}

}  // namespace detail_credential

errs::Result<Secret> Store::Decrypt(std::string_view id, std::span<const uint8_t> blob) const {
  for (const AesGcm* cipher : {&primary_, &legacy_}) {
    auto opened = dc::OpenWith(cipher, id, blob);
    if (opened) return std::move(*opened);
  }
  return errs::Fail(errs::New("credential ciphertext cannot be decrypted"));
}

errs::Status Store::Save(const ctx::Context& c, database::Executor& ex, std::string_view id,
                         std::string_view secret) const {
  if (id.empty()) return std::unexpected(dc::Validation("credential ID must not be empty"));
  if (secret.empty() || secret.size() > kMaxSecretSize) {
    return std::unexpected(
        dc::Validation(fmt::format("credential secret must contain 1 to {} bytes", kMaxSecretSize)));
  }
  auto blob = Encrypt(id, secret);
  if (!blob) return std::unexpected(errs::Wrap(blob.error(), "encrypt credential"));
  std::string now = timeutil::FormatRFC3339(clock_->Now());
  auto saved = ex.Exec(c,
                       "INSERT INTO credentials (id, encrypted_secret, created_at, updated_at) "
                       "VALUES (?, ?, ?, ?) "
                       "ON CONFLICT(id) DO UPDATE SET encrypted_secret = excluded.encrypted_secret, "
                       "updated_at = excluded.updated_at",
                       {id, std::move(*blob), now, now});
  if (!saved) return std::unexpected(errs::Wrap(saved.error(), "save credential"));
  return {};
}

errs::Result<Secret> Store::LoadFrom(const ctx::Context& c, database::Executor& ex,
                                     std::string_view id) const {
  if (id.empty()) return errs::Fail(dc::Validation("credential ID must not be empty"));
  database::Bytes blob;
  auto read = ex.QueryRow(c, "SELECT encrypted_secret FROM credentials WHERE id = ?", {id}).Scan(&blob);
  if (!read) {
    if (read.error() == database::ErrNoRows()) {
      return errs::Fail(apperror::New(apperror::kNotFound, errs::New("credential not found")));
    }
    return errs::Fail(errs::Wrap(read.error(), "load credential"));
  }
  auto secret = Decrypt(id, blob);
  if (!secret) return errs::Fail(errs::Wrap(secret.error(), "decrypt credential"));
  return std::move(*secret);
}

errs::Status Store::SaveTx(const ctx::Context& c, database::Tx* tx, std::string_view id,
                           std::string_view secret) const {
  if (tx == nullptr) return std::unexpected(errs::New("credential transaction must not be nil"));
  return Save(c, *tx, id, secret);
}

errs::Result<Secret> Store::Load(const ctx::Context& c, std::string_view id) const {
  return LoadFrom(c, *db_, id);
}

errs::Result<Secret> Store::LoadTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New("credential transaction must not be nil"));
  return LoadFrom(c, *tx, id);
}

errs::Status Store::DeleteTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return std::unexpected(errs::New("credential transaction must not be nil"));
  if (id.empty()) return std::unexpected(dc::Validation("credential ID must not be empty"));
  auto deleted = tx->Exec(c, "DELETE FROM credentials WHERE id = ?", {id});
  if (!deleted) return std::unexpected(errs::Wrap(deleted.error(), "delete credential"));
  return {};
}

errs::Status Store::ValidateStoredCredentials(const ctx::Context& c) const {
  auto rows = db_->Query(c, "SELECT id, encrypted_secret FROM credentials ORDER BY id");
  if (!rows) return std::unexpected(errs::Wrap(rows.error(), "load credentials for validation"));
  struct Pending {
    std::string id;
    Secret secret;
  };
  std::vector<Pending> pending;
  while (rows->Next()) {
    std::string id;
    database::Bytes blob;
    if (auto st = rows->Scan(&id, &blob); !st) {
      rows->Close();
      return std::unexpected(errs::Wrap(st.error(), "scan credential for validation"));
    }
    if (dc::OpenWith(&primary_, id, blob)) continue;  // the opened copy wipes itself
    auto legacy = dc::OpenWith(&legacy_, id, blob);
    if (legacy) pending.push_back(Pending{std::move(id), std::move(*legacy)});
  }
  if (errs::Error err = rows->Err()) {
    rows->Close();
    return std::unexpected(errs::Wrap(err, "scan credential for validation"));
  }
  rows->Close();
  for (Pending& p : pending) {
    // A row that cannot be rewritten now stays under the legacy key and is
    // tried again at the next start.
    (void)Save(c, *db_, p.id, p.secret.view());
    p.secret.Wipe();
  }
  return {};
}

}  // namespace credential
