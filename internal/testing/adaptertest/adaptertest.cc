#include "internal/testing/adaptertest/adaptertest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

void AdapterTest::SetUp() {
  ASSERT_TRUE(server_.Start());
  client_ = NewClient();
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

void ExpectRefusals(provider::Provider& adapter, const std::vector<RefusalCase>& cases) {
  const ctx::Context bg = ctx::Context::Background();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.op + " " + c.text);
    errs::Error err;
    if (c.op == "create") err = errs::ErrorOf(adapter.CreateRecord(bg, c.zone, c.record));
    if (c.op == "update") err = errs::ErrorOf(adapter.UpdateRecord(bg, c.zone, c.record));
    if (c.op == "delete") err = errs::ErrorOf(adapter.DeleteRecord(bg, c.zone, c.record));
    ExpectKind(err, "validation", c.text);
  }
}

void ExpectReplies(const std::vector<ReplyCase>& cases,
                   const std::function<void(fakehttp::Reply)>& serve,
                   const std::function<errs::Error()>& call, std::string_view service,
                   const std::pair<std::string, std::string>& request_id) {
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    fakehttp::Reply reply = fakehttp::Reply::JSON(c.status, c.body);
    if (!request_id.first.empty()) reply.WithHeader(request_id.first, request_id.second);
    serve(std::move(reply));
    errs::Error err = call();
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ExpectKind(err, c.kind, c.text);
    ExpectUpstream(err, service, c.status);
    if (!request_id.first.empty() && Upstream(err) != nullptr) {
      EXPECT_EQ(Upstream(err)->request_id, request_id.second);
    }
  }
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

void ExpectListings(const std::vector<ListingCase>& cases,
                    const std::function<void(const ListingCase&)>& serve,
                    const std::function<errs::Result<std::vector<provider::Record>>()>& list,
                    const std::function<size_t()>& requests) {
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c);
    ExpectListing(list(), c.want, c.error.empty() ? "" : "permanent_provider", c.error);
    EXPECT_EQ(requests(), c.requests);
  }
}

errs::Error CancelledInFlight(const std::function<bool()>& sent,
                              const std::function<errs::Error(const ctx::Context&)>& call) {
  auto [context, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread canceller([&sent, cancel = cancel] {
    while (!sent()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  errs::Error err = call(context);
  canceller.join();
  return err;
}

errs::Error ExpectUnreachable(fakehttp::Server& server, const std::function<errs::Error()>& call,
                              std::string_view prefix) {
  server.Stop();
  errs::Error err = call();
  EXPECT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "temporary") << err.Message();
  EXPECT_TRUE(err.Message().starts_with("temporary error: " + std::string(prefix)))
      << err.Message();
  return err;
}

}  // namespace adaptertest
