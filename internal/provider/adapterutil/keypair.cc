#include "internal/provider/adapterutil/keypair.h"

#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/text/text.h"

namespace provider::adapterutil {

Credentials::Credentials(std::string&& id, std::string&& secret)
    : id_(std::move(id)), secret_(std::move(secret)) {
  // A short string's bytes stay in the object it was moved from.
  Wipe(id);
  Wipe(secret);
}

Credentials::Credentials(Credentials&& other) noexcept
    : Credentials(std::move(other.id_), std::move(other.secret_)) {}

Credentials::~Credentials() {
  Wipe(id_);
  Wipe(secret_);
}

errs::Result<KeyPairFrame> CheckKeyPair(const KeyPairChecks& checks, std::string_view base_url,
                                        std::string&& id, std::string&& secret,
                                        std::shared_ptr<httpclient::Client> client) {
  Credentials credentials(std::move(id), std::move(secret));
  const bool blank_id = text::TrimSpace(credentials.id()).empty();
  const bool blank_secret = text::TrimSpace(credentials.secret()).empty();
  if (blank_id || (blank_secret && checks.empty_secret.empty())) {
    return errs::Fail(errs::New(std::string(checks.empty_credentials)));
  }
  if (blank_secret) return errs::Fail(errs::New(std::string(checks.empty_secret)));
  std::string_view address = base_url;
  if (checks.drop_trailing_slash && address.ends_with('/')) address.remove_suffix(1);
  auto url = ParseBaseURL(address, checks.invalid_url);
  // The address is quoted as it was given.
  if (!url) return errs::Fail(errs::Newf("{} {}", checks.invalid_url, text::Quote(base_url)));
  auto c = ClientOrDefault(std::move(client));
  if (!c) return errs::Fail(c.error());
  return KeyPairFrame{std::move(credentials), std::move(*url), std::move(*c)};
}

}  // namespace provider::adapterutil
