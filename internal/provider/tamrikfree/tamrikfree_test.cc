#include "internal/provider/tamrikfree/tamrikfree.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::tamrikfree {
namespace {

using fakehttp::Reply;
using nlohmann::json;

constexpr char kZone[] = "free.hub.test";

class TamrikFreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    auto transport = httpclient::NewCurlTransport();
    ASSERT_TRUE(transport);
    client_ = std::make_shared<httpclient::Client>(*transport);
  }

  std::unique_ptr<Provider> Make(std::string suffix = "/hub//") {
    auto p = New(" " + server_.URL() + suffix + " ", " lease-token ", client_);
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }

  static void ExpectKind(const errs::Error& err, std::string_view kind, std::string_view text) {
    ASSERT_TRUE(err);
    EXPECT_EQ(apperror::KindOf(err), kind) << err.Message();
    const auto* kinded = errs::As<apperror::Error>(err);
    ASSERT_NE(kinded, nullptr) << err.Message();
    EXPECT_EQ(kinded->cause().Message(), text);
    EXPECT_FALSE(apperror::HasUpstreamDetail(err));
  }

  fakehttp::Server server_;
  std::shared_ptr<httpclient::Client> client_;
  const ctx::Context bg_ = ctx::Context::Background();
};

TEST_F(TamrikFreeTest, ConstructorChecks) {
  struct Case {
    std::string endpoint;
    std::string token;
    std::string error;  // empty: accepted
    std::string stored;
  };
  const std::vector<Case> cases = {
      {" https://hub.test/base/// ", " tok ", "", "https://hub.test/base"},
      {"HTTPS://hub.test", "tok", "", "HTTPS://hub.test"},
      {"http://127.0.0.1:8080/", "tok", "", "http://127.0.0.1:8080"},
      {"http://localhost:9/x", "tok", "", "http://localhost:9/x"},
      {"http://[::1]:9", "tok", "", "http://[::1]:9"},
      {" / ", "tok", "tamrik_free endpoint and lease token are required", ""},
      {"https://hub.test", " \t ", "tamrik_free endpoint and lease token are required", ""},
      {"ftp://hub.test", "tok", "invalid tamrik_free endpoint \"ftp://hub.test\"", ""},
      {"https://", "tok", "invalid tamrik_free endpoint \"https:\"", ""},
      {"hub.test/v1", "tok", "invalid tamrik_free endpoint \"hub.test/v1\"", ""},
      {"https://hub.test/?a=1", "tok", "invalid tamrik_free endpoint \"https://hub.test/?a=1\"", ""},
      {"https://hub.test#frag", "tok", "invalid tamrik_free endpoint \"https://hub.test#frag\"", ""},
      {"https://user:pw@hub.test", "tok", "invalid tamrik_free endpoint \"https://user:pw@hub.test\"", ""},
      // The lease token never travels in clear to another host.
      {"http://hub.test", "tok", "tamrik_free endpoint \"http://hub.test\" must use https", ""},
      {"http://192.0.2.1:80/", "tok", "tamrik_free endpoint \"http://192.0.2.1:80\" must use https", ""},
  };
  for (const Case& c : cases) {
    auto p = New(c.endpoint, c.token, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.endpoint << ": " << p.error().Message();
      EXPECT_EQ((*p)->endpoint(), c.stored);
      continue;
    }
    ASSERT_FALSE(p) << c.endpoint;
    EXPECT_EQ(p.error().Message(), c.error);
    EXPECT_EQ(apperror::KindOf(p.error()), "internal");
  }
}

TEST_F(TamrikFreeTest, ConnectionTestReadsTheLeaseStatus) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"status":"active","expires_at":"x"})", ""},
      {R"({"status":""})", ""},
      {"", ""},
      {R"({"status":"Active"})", "免费子域名当前不可用（状态：Active）"},
      {R"({"status":"suspended"})", "免费子域名当前不可用（状态：suspended）"},
  };
  for (const Case& c : cases) {
    server_.Handle("GET", "/hub/v1/leases/current", Reply::JSON(200, c.body));
    auto err = errs::ErrorOf(Make()->TestConnection(bg_));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      ExpectKind(err, "permanent_provider", c.error);
    }
  }
  auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer lease-token");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));

  server_.Handle("GET", "/hub/v1/leases/current", Reply::JSON(200, "[1]"));
  auto err = errs::ErrorOf(Make()->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "permanent_provider");
  EXPECT_TRUE(err.Message().starts_with("permanent_provider error: decode tamrik_free response: "));
}

TEST_F(TamrikFreeTest, ListsEveryRecordOfTheLease) {
  json records = json::array({
      {{"id", "r1"}, {"label", "www"}, {"fqdn", "WWW.Free.Hub.Test."}, {"type", "a"}, {"value", " 192.0.2.1 "}, {"ttl", 0}},
      {{"id", "r2"}, {"label", "Api"}, {"fqdn", ""}, {"type", " aaaa "}, {"value", "2001:db8::1"}, {"ttl", 120}},
      {{"id", "r3"}, {"label", ""}, {"fqdn", nullptr}, {"type", "TXT"}, {"value", "v"}, {"ttl", -1}},
      {{"id", 44}, {"type", "A"}, {"value", "192.0.2.4"}},
  });
  server_.Handle("GET", "/hub/v1/records", Reply::JSON(200, json{{"records", records}}.dump()));
  auto listed = Make()->ListRecords(bg_, " Free.HUB.test. ");
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::vector<Record> want = {
      {"r1", "www.free.hub.test", "A", "192.0.2.1", 0, ""},
      {"r2", "Api.free.hub.test", "AAAA", "2001:db8::1", 120, ""},
      {"r3", "free.hub.test", "TXT", "v", -1, ""},
      {"44", "free.hub.test", "A", "192.0.2.4", 0, ""},
  };
  EXPECT_EQ(*listed, want);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/hub/v1/records");

  server_.Handle("GET", "/hub/v1/records", Reply::JSON(200, R"({"records":{}})"));
  auto bad = Make()->ListRecords(bg_, kZone);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("permanent_provider error: decode tamrik_free response: "));
}

TEST_F(TamrikFreeTest, RelativeLabels) {
  struct Case {
    std::string name;
    std::string label;  // "!" marks a refusal
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"@", ""},
      {"Free.Hub.Test.", ""},
      {"www.free.hub.test", "www"},
      {" A.B.FREE.hub.test. ", "a.b"},
      {"Bare", "bare"},
      {"www.other.test", "!"},
      {"xfree.hub.test", "!"},
  };
  for (const Case& c : cases) {
    auto label = RelativeLabel(c.name, " free.hub.test. ");
    if (c.label == "!") {
      ASSERT_FALSE(label) << c.name;
      EXPECT_EQ(apperror::KindOf(label.error()), "validation");
      EXPECT_EQ(label.error().Message(),
                fmt::format("validation error: record \"{}\" does not belong to free subdomain \" free.hub.test. \"",
                            c.name));
    } else {
      ASSERT_TRUE(label) << c.name;
      EXPECT_EQ(*label, c.label) << c.name;
    }
  }
}

TEST_F(TamrikFreeTest, CreatePostsTheRecordAsGiven) {
  server_.Handle("POST", "/hub/v1/records",
                 Reply::JSON(201, R"({"record":{"id":"n1","label":"www","fqdn":"WWW.free.hub.test.","type":"A","value":"192.0.2.1","ttl":300}})"));
  auto p = Make();
  auto created = p->CreateRecord(bg_, kZone, {"", "www.free.hub.test", "a", " 192.0.2.1 ", 0, "marker"});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, (Record{"n1", "www.free.hub.test", "A", "192.0.2.1", 300, ""}));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"label":"www","type":"a","value":" 192.0.2.1 ","ttl":0})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer lease-token");

  // Without an fqdn in the reply the name comes from the label.
  server_.Handle("POST", "/hub/v1/records",
                 Reply::JSON(200, R"({"record":{"id":"n2","label":"api","type":"AAAA","value":"2001:db8::2","ttl":60}})"));
  created = p->CreateRecord(bg_, kZone, {"", "@", "AAAA", "2001:db8::2", 60, ""});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "api.free.hub.test");
  EXPECT_EQ(server_.Requests().back().body, R"({"label":"","type":"AAAA","value":"2001:db8::2","ttl":60})");

  // A success without a record ID is an invalid reply, never an empty record.
  for (const char* body : {"", "{}", R"({"record":{"id":"","type":"A"}})", R"({"record":null})"}) {
    server_.Handle("POST", "/hub/v1/records", Reply::JSON(200, body));
    created = p->CreateRecord(bg_, kZone, {"", "www", "A", "192.0.2.1", 0, ""});
    ASSERT_FALSE(created) << body;
    ExpectKind(created.error(), "permanent_provider",
               "invalid tamrik_free response: created record has no ID");
  }
  server_.Handle("POST", "/hub/v1/records", Reply::JSON(200, "not json"));
  created = p->CreateRecord(bg_, kZone, {"", "www", "A", "192.0.2.1", 0, ""});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Message().starts_with("permanent_provider error: decode tamrik_free response: "));

  // A name outside the subdomain is refused before anything is sent.
  server_.ClearRequests();
  created = p->CreateRecord(bg_, kZone, {"", "www.other.test", "A", "192.0.2.1", 0, ""});
  ASSERT_FALSE(created);
  EXPECT_EQ(apperror::KindOf(created.error()), "validation");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TamrikFreeTest, UpdateAndDeleteAddressTheEscapedID) {
  server_.SetFallback([](const fakehttp::Request& r) {
    if (r.method == "DELETE" && r.path == "/hub/v1/records/gone") return Reply::JSON(404, R"({"error":{"message":"no such record"}})");
    if (r.method == "DELETE" && r.path == "/hub/v1/records/broken") return Reply::JSON(500, "");
    return Reply::JSON(200, "ignored, not decoded");
  });
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, kZone, {" a/b ", "www.free.hub.test", "A", "192.0.2.1", 0, ""}));
  ASSERT_TRUE(p->DeleteRecord(bg_, kZone, {"x?y", "", "", "", 0, ""}));
  ASSERT_TRUE(p->DeleteRecord(bg_, kZone, {"gone", "", "", "", 0, ""}));
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, kZone, {"broken", "", "", "", 0, ""})), "temporary",
             "tamrik_free service error: HTTP 500");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/hub/v1/records/%20a%2Fb%20");
  EXPECT_EQ(requests[0].body, R"({"label":"www","type":"A","value":"192.0.2.1","ttl":0})");
  EXPECT_EQ(requests[1].path, "/hub/v1/records/x%3Fy");
  EXPECT_EQ(requests[1].body, "");

  // An update or delete without an ID is refused; an update's name is
  // checked first.
  server_.ClearRequests();
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, kZone, {" ", "www", "A", "192.0.2.1", 0, ""})),
             "validation", "tamrik_free record ID is required for update");
  auto err = errs::ErrorOf(p->UpdateRecord(bg_, kZone, {"", "www.other.test", "A", "192.0.2.1", 0, ""}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "validation error: record \"www.other.test\" does not belong to free subdomain \"free.hub.test\"");
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, kZone, {" \t", "www", "A", "192.0.2.1", 0, ""})),
             "validation", "tamrik_free record ID is required for deletion");
  EXPECT_EQ(server_.RequestCount(), 0u);

  ASSERT_TRUE(p->ReleaseLease(bg_));
  EXPECT_EQ(server_.Requests().back().method, "DELETE");
  EXPECT_EQ(server_.Requests().back().path, "/hub/v1/leases/current");
}

TEST_F(TamrikFreeTest, ClassifiesRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string text;
    int sentinel;  // 0 none, 1 quota, 2 IP policy, 3 not found
  };
  const std::vector<Case> cases = {
      {400, R"({"error":{"code":" quota_exceeded ","message":"limit of 5 reached"}})", "permanent_provider", "DNS record quota exceeded: limit of 5 reached", 1},
      {409, R"({"error":{"code":"X","message":"Quota Exceeded: too many records"}})", "permanent_provider", "DNS record quota exceeded: too many records", 1},
      {403, R"({"error":{"message":"forbidden: record quota exceeded for lease"}})", "permanent_provider", "DNS record quota exceeded: record quota exceeded for lease", 1},
      {400, R"({"error":{"message":"已达到最大解析记录数上限"}})", "permanent_provider", "DNS record quota exceeded: 已达到最大解析记录数上限", 1},
      {500, R"({"error":{"message":"总容量已满"}})", "permanent_provider", "DNS record quota exceeded: 总容量已满", 1},
      {403, R"({"error":{"code":"POLICY","message":"当前解析策略仅允许私网地址"}})", "permanent_provider", "DNS target IP policy rejected: 当前解析策略仅允许私网地址", 2},
      {401, R"({"error":{"message":"token revoked"}})", "permanent_provider", "tamrik_free auth failed: token revoked", 0},
      {403, "", "permanent_provider", "tamrik_free auth failed: HTTP 403", 0},
      {404, R"({"error":{"message":"no such record"}})", "permanent_provider", "tamrik_free record not found: no such record", 3},
      {429, R"({"error":{"message":"slow down"}})", "rate_limit", "tamrik_free rate limited: slow down", 0},
      {422, R"({"error":{"message":"Validation Error: CONFLICT:  label taken "}})", "permanent_provider", "tamrik_free error: label taken", 0},
      {400, R"({"error":{"message":"conflict: validation error: x"}})", "permanent_provider", "tamrik_free error: validation error: x", 0},
      {400, R"({"error":{"message":"  "}})", "permanent_provider", "tamrik_free error: HTTP 400", 0},
      {302, "", "permanent_provider", "tamrik_free error: HTTP 302", 0},
      {502, "<html>bad gateway</html>", "temporary", "tamrik_free service error: HTTP 502", 0},
      {503, R"({"error":"down"})", "temporary", "tamrik_free service error: HTTP 503", 0},
  };
  for (const Case& c : cases) {
    server_.Handle("POST", "/hub/v1/records", Reply::JSON(c.status, c.body));
    auto created = Make()->CreateRecord(bg_, kZone, {"", "www", "A", "192.0.2.1", 0, ""});
    ASSERT_FALSE(created) << c.body;
    const errs::Error& err = created.error();
    ExpectKind(err, c.kind, c.text);
    EXPECT_EQ(errs::Is(err, ErrQuotaExceeded()), c.sentinel == 1) << c.body;
    EXPECT_EQ(IsQuotaExceeded(err), c.sentinel == 1) << c.body;
    EXPECT_EQ(errs::Is(err, ErrIPPolicyRejected()), c.sentinel == 2) << c.body;
    EXPECT_EQ(IsIPPolicyRejected(err), c.sentinel == 2) << c.body;
    EXPECT_EQ(errs::Is(err, ErrRecordNotFound()), c.sentinel == 3) << c.body;
  }
  server_.Handle("POST", "/hub/v1/records",
                 Reply::JSON(403, R"({"error":{"message":"当前解析策略仅允许私网地址"}})"));
  auto created = Make()->CreateRecord(bg_, kZone, {"", "www", "A", "192.0.2.1", 0, ""});
  ASSERT_FALSE(created);
  EXPECT_EQ(InferRejectedIPPolicy(created.error()), "private_tailscale");

  // 404 on a list or update is an error carrying the sentinel.
  server_.Handle("GET", "/hub/v1/records", Reply::JSON(404, ""));
  auto listed = Make()->ListRecords(bg_, kZone);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(errs::Is(listed.error(), ErrRecordNotFound()));
  EXPECT_EQ(listed.error().Message(), "permanent_provider error: tamrik_free record not found: HTTP 404");
}

TEST_F(TamrikFreeTest, RepliesAreCutAtOneMebibyte) {
  // A success body over 1 MiB is cut and then fails to decode.
  std::string big = R"({"records":[],"pad":")" + std::string(kMaxReplyBytes, 'p') + "\"}";
  server_.Handle("GET", "/hub/v1/records", Reply::JSON(200, big));
  auto listed = Make()->ListRecords(bg_, kZone);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Message().starts_with("permanent_provider error: decode tamrik_free response: "));
  // Exactly 1 MiB is read whole.
  std::string exact = R"({"records":[],"pad":")";
  exact += std::string(kMaxReplyBytes - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), static_cast<size_t>(kMaxReplyBytes));
  server_.Handle("GET", "/hub/v1/records", Reply::JSON(200, exact));
  EXPECT_TRUE(Make()->ListRecords(bg_, kZone));
  // A long reply that is not decoded does no harm.
  server_.Handle("DELETE", "/hub/v1/records/r1", Reply::Text(200, std::string(2 * kMaxReplyBytes, 'x')));
  EXPECT_TRUE(Make()->DeleteRecord(bg_, kZone, {"r1", "", "", "", 0, ""}));
  // The quota refusal is found within the first mebibyte of an error body.
  std::string refusal = R"({"error":{"code":"QUOTA_EXCEEDED","message":"full"},"pad":")" +
                        std::string(kMaxReplyBytes, 'p') + "\"}";
  server_.Handle("POST", "/hub/v1/records", Reply::JSON(400, refusal));
  auto created = Make()->CreateRecord(bg_, kZone, {"", "www", "A", "192.0.2.1", 0, ""});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "permanent_provider error: tamrik_free error: HTTP 400");
  // Far beyond it the transport stops reading.
  server_.Handle("GET", "/hub/v1/records", Reply::Text(200, std::string(10'485'761, 'x')).Chunked(1 << 20));
  listed = Make()->ListRecords(bg_, kZone);
  ASSERT_FALSE(listed);
  ExpectKind(listed.error(), "permanent_provider", "tamrik_free response exceeds maximum size");
}

TEST_F(TamrikFreeTest, FollowsNoRedirect) {
  // A client that follows redirects, as the shared outbound client does.
  httpclient::CurlTransportOptions options;
  options.max_redirects = 10;
  auto transport = httpclient::NewCurlTransport(options);
  ASSERT_TRUE(transport);
  auto p = New(server_.URL() + "/hub", "lease-token", std::make_shared<httpclient::Client>(*transport));
  ASSERT_TRUE(p) << p.error().Message();
  // 0.0.0.0 reaches this machine over plain http without being loopback.
  std::string port = server_.URL().substr(server_.URL().rfind(':') + 1);
  server_.Handle("GET", "/hub/v1/records",
                 Reply::Text(302, "").WithHeader("Location", "http://0.0.0.0:" + port + "/elsewhere"));
  server_.Handle("GET", "/elsewhere", Reply::JSON(200, R"({"records":[]})"));
  auto listed = (*p)->ListRecords(bg_, kZone);
  EXPECT_FALSE(listed);
  EXPECT_TRUE(server_.RequestsFor("GET", "/elsewhere").empty());
}

TEST_F(TamrikFreeTest, TransportFailures) {
  Reply cut = Reply::Text(200, "short");
  cut.WithHeader("Content-Length", "500");
  cut.close_connection = true;
  server_.Handle("GET", "/hub/v1/records", cut);
  auto listed = Make()->ListRecords(bg_, kZone);
  ASSERT_FALSE(listed);
  EXPECT_EQ(apperror::KindOf(listed.error()), "temporary");
  EXPECT_FALSE(listed.error().Message().starts_with("temporary error: request Quorel"));

  server_.Handle("GET", "/hub/v1/records", Reply::Stalled());
  auto [context, cancel] = ctx::WithCancel(bg_);
  std::thread canceller([&, cancel = cancel] {
    while (server_.RequestsFor("GET", "/hub/v1/records").size() < 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  listed = Make()->ListRecords(context, kZone);
  canceller.join();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), ctx::Canceled());

  server_.Stop();
  listed = Make()->ListRecords(bg_, kZone);
  ASSERT_FALSE(listed);
  EXPECT_EQ(apperror::KindOf(listed.error()), "temporary");
  EXPECT_TRUE(listed.error().Message().starts_with(
      "temporary error: request Quorel free subdomain service: "))
      << listed.error().Message();
}

}  // namespace
}  // namespace provider::tamrikfree
