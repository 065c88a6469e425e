// The frame of the adapters whose accounts hold an access ID and a secret
// (Alibaba, Baidu, ClouDNS, DNSPod, GoDaddy, Huawei, Porkbun, Spaceship,
// Tencent Cloud and the registrar sites): credentials that wipe
// themselves, one checked construction, and the base class that holds
// them with the API address and the HTTP client. An adapter's own files
// then say only how it signs, what it sends and how it reads the replies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/provider.h"

namespace provider::adapterutil {

// An account's access ID and secret, kept exactly as given. Both are
// overwritten with zeros when the holder goes; what they were moved from,
// and what a move of the holder leaves behind, is wiped at once.
class Credentials {
 public:
  Credentials(std::string&& id, std::string&& secret);
  ~Credentials();
  Credentials(Credentials&& other) noexcept;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  Credentials& operator=(Credentials&&) = delete;

  const std::string& id() const { return id_; }
  const std::string& secret() const { return secret_; }

 private:
  std::string id_;
  std::string secret_;
};

// What a key-pair adapter holds besides options of its own.
struct KeyPairFrame {
  Credentials credentials;
  httpclient::URL base_url;
  std::shared_ptr<httpclient::Client> client;
};

// The texts and rules of one adapter's constructor checks.
struct KeyPairChecks {
  // The plain error for an access ID or a secret that is blank after
  // trimming (with empty_secret set: for a blank access ID).
  std::string_view empty_credentials;
  // The prefix of the plain error for an address without a scheme or a
  // host; the address follows in quotes, as given.
  std::string_view invalid_url;
  // When set, the secret is checked on its own, after the access ID, and a
  // blank one fails with this text.
  std::string_view empty_secret = {};
  // One trailing "/" of the address is dropped before it is parsed.
  bool drop_trailing_slash = false;
};

// The checked construction: the credentials must not be blank (they are
// kept untrimmed), the address must parse with a scheme and a host, and a
// null client becomes one with a 15-second whole-request limit. Failures
// are plain errors, without a kind. The credentials are taken over (and
// the strings they come from wiped) whatever the outcome.
errs::Result<KeyPairFrame> CheckKeyPair(const KeyPairChecks& checks, std::string_view base_url,
                                        std::string&& id, std::string&& secret,
                                        std::shared_ptr<httpclient::Client> client);

// Adapter A over a checked frame: A(frame, extra...).
template <typename A, typename... Extra>
errs::Result<std::unique_ptr<A>> NewKeyPairAdapter(const KeyPairChecks& checks,
                                                   std::string_view base_url, std::string&& id,
                                                   std::string&& secret,
                                                   std::shared_ptr<httpclient::Client> client,
                                                   Extra&&... extra) {
  auto frame = CheckKeyPair(checks, base_url, std::move(id), std::move(secret), std::move(client));
  if (!frame) return errs::Fail(frame.error());
  return std::make_unique<A>(std::move(*frame), std::forward<Extra>(extra)...);
}

// The base of the key-pair adapters: the provider contract over a frame
// that never changes after construction.
class KeyPairAdapter : public provider::Provider {
 public:
  explicit KeyPairAdapter(KeyPairFrame frame) : frame_(std::move(frame)) {}
  KeyPairAdapter(const KeyPairAdapter&) = delete;
  KeyPairAdapter& operator=(const KeyPairAdapter&) = delete;

 protected:
  const std::string& id() const { return frame_.credentials.id(); }
  const std::string& secret() const { return frame_.credentials.secret(); }
  const httpclient::URL& base_url() const { return frame_.base_url; }
  const httpclient::Client& client() const { return *frame_.client; }

 private:
  KeyPairFrame frame_;
};

}  // namespace provider::adapterutil
