#include "internal/provider/adapterutil/frame.h"
#include "internal/provider/adapterutil/keypair.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::adapterutil {
namespace {

TEST(FrameTest, ApexTextsAndZoneMembership) {
  struct Split {
    std::string name;
    std::string apex;
    std::string label;
  };
  const std::vector<Split> splits = {
      {"zone.test", "", ""},          {"Zone.TEST.", "@", "@"},   {"", "", ""},
      {"@", "", ""},                  {"www.zone.test", "", "www"}, {"WWW.Zone.Test.", "@", "www"},
      {"xzone.test", "", "xzone.test"},
  };
  for (const Split& s : splits) {
    EXPECT_EQ(SplitRecordNameApex(s.name, "zone.test", s.apex), s.label) << s.name;
  }

  EXPECT_TRUE(InZone("zone.test", "zone.test"));
  EXPECT_TRUE(InZone(" Zone.Test. ", "zone.test."));
  EXPECT_TRUE(InZone("a.b.zone.test.", "ZONE.test"));
  EXPECT_FALSE(InZone("xzone.test", "zone.test"));
  EXPECT_FALSE(InZone(".zone.test", "zone.test"));
  EXPECT_FALSE(InZone("zone.test.other", "zone.test"));
}

TEST(FrameTest, PageLimitAndEncoding) {
  errs::Error err = PageLimitError("huawei");
  EXPECT_EQ(apperror::KindOf(err), "permanent_provider");
  EXPECT_EQ(err.Message(), "permanent_provider error: huawei DNS record page limit exceeded");

  nlohmann::ordered_json good;
  good["b"] = 1;
  good["a"] = "默认";
  auto text = EncodeJSON(good);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"b\":1,\"a\":\"默认\"}");

  nlohmann::ordered_json bad;
  bad["name"] = std::string("\xff\xfe");
  EXPECT_FALSE(EncodeJSON(bad));
}

TEST(FrameTest, DecimalIntegers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"600", 600},        {"+600", 600},         {"-5", -5},      {"0", 0},
      {"", std::nullopt},  {"+", std::nullopt},   {"++1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1.5", std::nullopt}, {"ten", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

TEST(FrameTest, ReadsIDsAsTextOrInteger) {
  auto j = nlohmann::json::parse(
      R"({"text":"abc","int":-12,"big":18446744073709551615,"null":null,"float":1.5,"obj":{}})");
  struct Case {
    std::string name;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", true, "abc"},        {"TEXT", true, "abc"},  {"int", true, "-12"},
      {"big", true, "18446744073709551615"}, {"null", true, "kept"}, {"missing", true, "kept"},
      {"float", false, "kept"},     {"obj", false, "kept"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    EXPECT_EQ(ReadTextOrInteger(j, c.name, out), c.ok) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(FrameTest, KeyPairAdapterChecksAndArrays) {
  struct Case {
    std::string id;
    std::string secret;
    std::string base;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" ", "s", "https://api.test", "svc keys must not be empty"},
      {"i", "\t", "https://api.test", "svc keys must not be empty"},
      {"i", "s", "api.test/x", "invalid Svc API URL \"api.test/x\""},
      {" i ", " s ", "https://api.test/base/", ""},
  };
  for (const Case& c : cases) {
    auto checked = CheckKeyPair({"svc keys must not be empty", "invalid Svc API URL"}, c.base,
                                std::string(c.id), std::string(c.secret), nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(checked) << c.base;
      EXPECT_EQ(checked.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->base_url.path, "/base/");
    ASSERT_NE(checked->client, nullptr);
    EXPECT_EQ(checked->client->timeout(), kDefaultClientTimeout);
  }

  auto j = nlohmann::json::parse(R"({"Items":[1,2,3],"none":null,"obj":{}})");
  std::vector<int> seen;
  auto collect = [&](const nlohmann::json& e) {
    if (!e.is_number_integer()) return false;
    seen.push_back(e.get<int>());
    return true;
  };
  EXPECT_TRUE(ForEachArrayElement(j, "items", collect));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(ForEachArrayElement(j, "none", collect));
  EXPECT_TRUE(ForEachArrayElement(j, "missing", collect));
  EXPECT_FALSE(ForEachArrayElement(j, "obj", collect));
  EXPECT_FALSE(ForEachArrayElement(j, "items", [](const nlohmann::json& e) { return e != 2; }));
}

TEST(FrameTest, DigestsMatchKnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(FrameTest, SendLeavesTheStatusToTheCaller) {
  fakehttp::Server server;
  ASSERT_TRUE(server.Start());
  server.Handle("GET", "/gone", fakehttp::Reply::JSON(404, R"({"detail":"x"})"));
  server.Handle("GET", "/huge",
                fakehttp::Reply::Text(500, std::string(kMaxResponseBytes + 1, 'h')));
  auto transport = httpclient::NewCurlTransport();
  ASSERT_TRUE(transport);
  httpclient::Client client(*transport);
  const ServiceNames names{"svc", "Svc"};
  const ctx::Context bg = ctx::Context::Background();

  httpclient::Request req;
  req.url = server.URL() + "/gone";
  auto gone = Send(client, bg, req, names, "build svc request");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, R"({"detail":"x"})");

  req.url = server.URL() + "/huge";
  auto huge = Send(client, bg, req, names, "build svc request");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "permanent_provider error: svc API response exceeds maximum size");

  // A request the transport refuses to build is a plain build error.
  httpclient::Client refusing(std::make_shared<httpclient::FuncTransport>(
      [](const ctx::Context&, const httpclient::Request& r) -> errs::Result<httpclient::Response> {
        return errs::Fail(errs::Error(std::make_shared<httpclient::TransportError>(
            httpclient::FailureKind::kInvalidRequest, r.method, r.url, "bad method", errs::Error(),
            false)));
      }));
  auto built = Send(refusing, bg, req, names, "build svc request");
  ASSERT_FALSE(built);
  EXPECT_EQ(apperror::KindOf(built.error()), "internal");
  EXPECT_TRUE(built.error().Message().starts_with("build svc request: GET ")) << built.error().Message();

  auto [done, cancel] = ctx::WithCancel(bg);
  cancel();
  auto ended = Send(client, done, req, names, "build svc request");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), ctx::Canceled());
}

}  // namespace
}  // namespace provider::adapterutil
