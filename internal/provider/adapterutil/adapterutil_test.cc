#include "internal/provider/adapterutil/adapterutil.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/httpclient/curl_transport.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::adapterutil {
namespace {

TEST(AdapterUtilTest, ZonesNamesMarkersAndTTL) {
  EXPECT_EQ(NormalizeZone("  Zone.TEST. "), "zone.test");
  EXPECT_EQ(NormalizeZone("zone.test.."), "zone.test.");
  EXPECT_EQ(NormalizeZoneKeepCase(" Zone.TEST. "), "Zone.TEST");

  struct Split {
    std::string name;
    std::string zone;
    std::string label;
  };
  const std::vector<Split> splits = {
      {"zone.test", "zone.test", "@"},       {"Zone.Test.", "zone.test", "@"},
      {"", "zone.test", "@"},                {"host.zone.test", "zone.test", "host"},
      {"a.b.zone.test", " ZONE.test. ", "a.b"}, {"host.other.test", "zone.test", "host.other.test"},
      {"xzone.test", "zone.test", "xzone.test"}, {"host.zone.test", "", "@"},
  };
  for (const Split& s : splits) EXPECT_EQ(SplitRecordName(s.name, s.zone), s.label) << s.name;

  EXPECT_EQ(RecordNameFromLabel("@", "zone.test"), "zone.test");
  EXPECT_EQ(RecordNameFromLabel("", "zone.test"), "zone.test");
  EXPECT_EQ(RecordNameFromLabel("Host", "zone.test"), "Host.zone.test");

  EXPECT_EQ(MarkerToNote(""), "");
  EXPECT_EQ(MarkerToNote("abc"), "tamrik:abc");
  EXPECT_EQ(MarkerFromNote("tamrik:abc"), "abc");
  EXPECT_EQ(MarkerFromNote("tamrik:"), "");
  EXPECT_EQ(MarkerFromNote("Tamrik:abc"), "");
  EXPECT_EQ(MarkerFromNote("note tamrik:abc"), "");

  EXPECT_EQ(ResolveTTL(0, 600), 600);
  EXPECT_EQ(ResolveTTL(120, 600), 120);
}

TEST(AdapterUtilTest, ListedRecords) {
  auto record = ToRecord("svc", {"7", "Host", "A", "192.0.2.1", 0, "tamrik:m1"}, "zone.test", 600);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Record{"7", "Host.zone.test", "A", "192.0.2.1", 600, "m1"}));
  record = ToRecord("svc", {"8", "@", "TXT", "v", 60}, "zone.test", 600);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Record{"8", "zone.test", "TXT", "v", 60, ""}));
  for (ListedRecord bad : {ListedRecord{"1", "a", "", "v"}, ListedRecord{"1", "a", "A", ""}}) {
    auto refused = ToRecord("svc", bad, "zone.test", 600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "permanent_provider error: svc returned an invalid DNS record");
  }
}

TEST(AdapterUtilTest, BaseAddresses) {
  EXPECT_TRUE(ParseBaseURL("https://api.zone.test/v2", "invalid X API URL"));
  for (std::string_view bad : {"api.zone.test", "https://", "", "://x", "http://a b/"}) {
    auto got = ParseBaseURL(bad, "invalid X API URL");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), fmt::format("invalid X API URL \"{}\"", bad));
  }
  auto client = ClientOrDefault(nullptr);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->timeout(), std::chrono::seconds(15));
}

TEST(AdapterUtilTest, MutationChecks) {
  struct Case {
    Record record;
    MutationCheck check;
    std::string text;
  };
  MutationCheck update;
  update.require_id = true;
  MutationCheck ttl;
  ttl.check_ttl = true;
  ttl.max_ttl = 600;
  MutationCheck address;
  address.check_address = true;
  const std::vector<Case> cases = {
      {{"", "h.zone.test", "A", "192.0.2.1", 0, ""}, {}, ""},
      {{"", "h.zone.test", "AAAA", "whatever", 0, ""}, {}, ""},
      {{" ", "h.zone.test", "A", "192.0.2.1", 0, ""}, update, "svc DNS record ID is required"},
      {{"", " ", "A", "192.0.2.1", 0, ""}, {}, "svc DNS record name and value are invalid"},
      {{"", "h", "A", "192.0.2.1", 601, ""}, ttl, "svc DNS record name, value, and TTL are invalid"},
      {{"", "h", "a", "192.0.2.1", 0, ""}, {}, "svc only supports A and AAAA mutations"},
      {{"", "h", "TXT", "x", 0, ""}, {}, "svc only supports A and AAAA mutations"},
      {{"", "h", "TXT", "x", 0, ""}, address, "svc record value is not an IP address"},
      {{"", "h", "A", "fe80::1%eth0", 0, ""}, address, "svc record value is not an IP address"},
      {{"", "h", "A", "2001:db8::1", 0, ""}, address, "svc A record requires an IPv4 address"},
      {{"", "h", "AAAA", "::ffff:192.0.2.1", 0, ""}, address, "svc AAAA record requires an IPv6 address"},
      {{"", "h", "TXT", "192.0.2.1", 0, ""}, address, "svc only supports A and AAAA mutations"},
  };
  for (const Case& c : cases) {
    auto got = ValidateMutationRecord("svc", c.record, c.check);
    if (c.text.empty()) {
      EXPECT_TRUE(got) << c.record.value;
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(apperror::KindOf(got.error()), "validation");
    EXPECT_EQ(got.error().Message(), "validation error: " + c.text);
  }
}

TEST(AdapterUtilTest, StatusClasses) {
  struct Case {
    int status;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {401, "permanent_provider", "svc authentication failed"},
      {403, "authorization", "svc access denied"},
      {429, "rate_limit", "svc rate limit exceeded"},
      {404, "permanent_provider", "svc service returned HTTP 404"},
      {301, "permanent_provider", "svc service returned HTTP 301"},
      {102, "permanent_provider", "svc service returned HTTP 102"},
      {500, "temporary", "svc service returned HTTP 500"},
      {503, "temporary", "svc service returned HTTP 503"},
  };
  for (const Case& c : cases) {
    errs::Error err = ClassifyHTTPError("svc", c.status);
    EXPECT_EQ(apperror::KindOf(err), c.kind) << c.status;
    EXPECT_EQ(err.Message(), c.kind + " error: " + c.text);
    // The provider's own words follow the class text; the kind stays.
    errs::Error worded = ClassifyHTTPError("svc", c.status, "Invalid domain.");
    EXPECT_EQ(apperror::KindOf(worded), c.kind) << c.status;
    EXPECT_EQ(worded.Message(), c.kind + " error: " + c.text + ": Invalid domain.");
    EXPECT_EQ(ClassifyHTTPError("svc", c.status, "").Message(), err.Message());
  }
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    auto t = httpclient::NewCurlTransport();
    ASSERT_TRUE(t);
    client_ = std::make_unique<httpclient::Client>(*t);
  }
  errs::Result<httpclient::Response> Call(const ctx::Context& context, std::string path) {
    httpclient::Request req;
    req.url = server_.URL() + path;
    return Exchange(*client_, context, req, {"svc", "Svc"});
  }
  fakehttp::Server server_;
  std::unique_ptr<httpclient::Client> client_;
};

TEST_F(ExchangeTest, ClassifiesRepliesAndFailures) {
  server_.Handle("GET", "/ok", fakehttp::Reply::JSON(200, "{}"));
  server_.Handle("GET", "/denied", fakehttp::Reply::JSON(403, R"({"password":"hunter2"})")
                                       .WithHeader("X-Request-ID", " req-9 "));
  server_.Handle("GET", "/huge", fakehttp::Reply::Text(200, std::string(kMaxResponseBytes + 1, 'h')));
  server_.Handle("GET", "/limit", fakehttp::Reply::Text(200, std::string(kMaxResponseBytes, 'h')));
  fakehttp::Reply cut = fakehttp::Reply::Text(200, "x");
  cut.WithHeader("Content-Length", "10");
  cut.close_connection = true;
  server_.Handle("GET", "/cut", cut);
  server_.Handle("GET", "/stall", fakehttp::Reply::Stalled());
  const ctx::Context bg = ctx::Context::Background();

  auto ok = Call(bg, "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{}");
  auto limit = Call(bg, "/limit");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->body.size(), static_cast<size_t>(kMaxResponseBytes));

  auto denied = Call(bg, "/denied");
  ASSERT_FALSE(denied);
  EXPECT_EQ(apperror::KindOf(denied.error()), "authorization");
  auto detail = apperror::DetailOf(denied.error());
  ASSERT_TRUE(detail && detail->upstream);
  EXPECT_EQ(detail->cause, "svc access denied");
  EXPECT_EQ(detail->upstream->service, "svc");
  EXPECT_EQ(detail->upstream->http_status, 403);
  EXPECT_EQ(detail->upstream->request_id, "req-9");
  EXPECT_EQ(detail->upstream->response.find("hunter2"), std::string::npos);

  auto huge = Call(bg, "/huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "permanent_provider error: svc API response exceeds maximum size");
  EXPECT_FALSE(apperror::HasUpstreamDetail(huge.error()));

  auto read = Call(bg, "/cut");
  ASSERT_FALSE(read);
  EXPECT_EQ(apperror::KindOf(read.error()), "temporary");
  EXPECT_TRUE(read.error().Message().starts_with("temporary error: read Svc API response: "));

  auto [context, cancel] = ctx::WithCancel(bg);
  std::thread canceller([&, cancel = cancel] {
    while (server_.RequestsFor("GET", "/stall").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto stalled = Call(context, "/stall");
  canceller.join();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), ctx::Canceled());

  server_.Stop();
  auto refused = Call(bg, "/ok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(apperror::KindOf(refused.error()), "temporary");
  EXPECT_TRUE(refused.error().Message().starts_with("temporary error: request Svc API: "));
}

TEST(AdapterUtilTest, RetryableTransportErrors) {
  auto make = [](httpclient::FailureKind kind) {
    return errs::Error(std::make_shared<httpclient::TransportError>(kind, "GET", "http://x", "r",
                                                                    errs::Error(), false));
  };
  EXPECT_TRUE(IsRetryableTransportError(make(httpclient::FailureKind::kTimeout)));
  EXPECT_TRUE(IsRetryableTransportError(make(httpclient::FailureKind::kConnectionReset)));
  EXPECT_TRUE(IsRetryableTransportError(errs::Wrap(make(httpclient::FailureKind::kUnexpectedEOF), "x")));
  EXPECT_FALSE(IsRetryableTransportError(make(httpclient::FailureKind::kConnect)));
  EXPECT_FALSE(IsRetryableTransportError(make(httpclient::FailureKind::kTLS)));
  EXPECT_FALSE(IsRetryableTransportError(errs::New("plain")));

  EXPECT_TRUE(IsBuildFailure(errs::Wrap(make(httpclient::FailureKind::kInvalidRequest), "x")));
  EXPECT_FALSE(IsBuildFailure(make(httpclient::FailureKind::kConnect)));
  EXPECT_FALSE(IsBuildFailure(errs::New("plain")));
}

TEST(AdapterUtilTest, ErrorShorthandsAndZoneCheck) {
  EXPECT_EQ(Validation("bad").Message(), "validation error: bad");
  EXPECT_EQ(apperror::KindOf(Validation("bad")), "validation");
  EXPECT_EQ(Permanent("gone").Message(), "permanent_provider error: gone");
  EXPECT_EQ(apperror::KindOf(Permanent("gone")), "permanent_provider");
  errs::Error quota = QuotaExceeded("Insufficient record set quota.");
  EXPECT_EQ(quota.Message(), "permanent_provider error: DNS record quota exceeded: Insufficient record set quota.");
  EXPECT_TRUE(errs::Is(quota, ErrQuotaExceeded()));
  EXPECT_TRUE(IsQuotaExceeded(quota));

  auto zone = RequireZone("svc", " Zone.TEST. ");
  ASSERT_TRUE(zone);
  EXPECT_EQ(*zone, "zone.test");
  for (std::string_view blank : {"", "  ", "."}) {
    auto missing = RequireZone("svc", blank);
    ASSERT_FALSE(missing) << blank;
    EXPECT_EQ(missing.error().Message(), "validation error: svc zone name is required");
  }

  httpclient::Response reply;
  reply.status = 200;
  reply.headers.Add("X-Request-ID", "req-1");
  reply.body = "not json";
  errs::Error invalid = InvalidResponseError("svc", reply);
  EXPECT_EQ(apperror::KindOf(invalid), "permanent_provider");
  auto detail = apperror::DetailOf(invalid);
  ASSERT_TRUE(detail && detail->upstream);
  EXPECT_EQ(detail->cause, "invalid svc API response");
  EXPECT_EQ(detail->upstream->service, "svc");
  EXPECT_EQ(detail->upstream->http_status, 200);
  EXPECT_EQ(detail->upstream->request_id, "req-1");
}

}  // namespace
}  // namespace provider::adapterutil
