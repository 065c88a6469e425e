// The free-subdomain hub adapter: keeps the address records of a leased
// free subdomain through the hub's record calls (JSON over HTTPS with the
// lease token as bearer token). Quota and IP-policy refusals surface as the
// provider contract's sentinel errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/provider/provider.h"

namespace provider::tamrikfree {

// At most this much of a hub reply is looked at.
inline constexpr int64_t kMaxReplyBytes = 1024 * 1024;

// "tamrik_free record not found": the hub answered 404.
const errs::Error& ErrRecordNotFound();

class Provider final : public provider::Provider {
 public:
  Provider(std::string endpoint, std::string token, std::shared_ptr<httpclient::Client> client);
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  errs::Result<Record> CreateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) override;
  errs::Status DeleteRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;
  errs::Result<std::vector<Record>> ListRecords(const ctx::Context& context,
                                                std::string_view zone) override;
  errs::Status TestConnection(const ctx::Context& context) override;
  errs::Status UpdateRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;

  // Ends the current lease.
  errs::Status ReleaseLease(const ctx::Context& context);

  const std::string& endpoint() const { return endpoint_; }

 private:
  // One exchange; on success returns the reply body (at most 1 MiB of it).
  errs::Result<std::string> DoJSON(const ctx::Context& context, std::string_view method,
                                   std::string_view path, const std::string* body) const;

  std::string endpoint_;
  std::string token_;
  std::shared_ptr<httpclient::Client> client_;
};

// Builds the adapter for the hub at endpoint (trimmed, trailing "/"
// removed) with the lease token (trimmed). The endpoint must be an https
// address with a host; plain http is accepted only for loopback hosts so
// the token never crosses a network in clear. A null client becomes one
// with a 15-second whole-request limit.
errs::Result<std::unique_ptr<Provider>> New(std::string_view endpoint, std::string_view token,
                                            std::shared_ptr<httpclient::Client> client);

// The label of a record name under the free subdomain zone: "" for the
// subdomain itself ("", "@" or the zone), the part before ".<zone>", a bare
// label unchanged; anything else is a validation error.
errs::Result<std::string> RelativeLabel(std::string_view name, std::string_view zone);

}  // namespace provider::tamrikfree
