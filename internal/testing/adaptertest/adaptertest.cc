#include "internal/testing/adaptertest/adaptertest.h"

#include <gtest/gtest.h>

#include "internal/httpclient/curl_transport.h"
#include "internal/text/text.h"

namespace adaptertest {

std::shared_ptr<httpclient::Client> NewClient() {
  auto transport = httpclient::NewCurlTransport();
  if (!transport) {
    ADD_FAILURE() << transport.error().Message();
    return nullptr;
  }
  return std::make_shared<httpclient::Client>(*transport);
}

void ExpectKind(const errs::Error& err, std::string_view kind, std::string_view text) {
  ASSERT_TRUE(err) << "no error; want " << kind << " " << text;
  EXPECT_EQ(apperror::KindOf(err), kind) << err.Message();
  const auto* kinded = errs::As<apperror::Error>(err);
  ASSERT_NE(kinded, nullptr) << err.Message();
  EXPECT_EQ(kinded->cause().Message(), text) << err.Message();
}

const apperror::UpstreamDetail* Upstream(const errs::Error& err) {
  const auto* node = errs::As<apperror::UpstreamError>(err);
  return node != nullptr ? &node->upstream() : nullptr;
}

void ExpectUpstream(const errs::Error& err, std::string_view service, int status) {
  const apperror::UpstreamDetail* up = Upstream(err);
  ASSERT_NE(up, nullptr) << err.Message();
  EXPECT_EQ(up->service, service);
  EXPECT_EQ(up->http_status, status) << err.Message();
}

std::string IDs(const std::vector<provider::Record>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const provider::Record& r : records) ids.push_back(r.id);
  return text::Join(ids, ",");
}

void ExpectOutcome(const errs::Error& err, std::string_view got, std::string_view want,
                   std::string_view kind, std::string_view text) {
  if (kind.empty()) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got, want);
    return;
  }
  ExpectKind(err, kind, text);
}

void ExpectListing(const errs::Result<std::vector<provider::Record>>& listed,
                   std::string_view want_ids, std::string_view kind, std::string_view text) {
  ExpectOutcome(errs::ErrorOf(listed), listed ? IDs(*listed) : "", want_ids, kind, text);
}

}  // namespace adaptertest
