#include "internal/provider/signing/signing.h"

#include <gtest/gtest.h>

namespace provider::signing {
namespace {

// Alibaba Cloud's published RPC signature example (signature version 1.0).
TEST(SigningTest, PublishedRPCExample) {
  const Params params = {
      {"AccessKeyId", "testid"},
      {"Action", "DescribeRegions"},
      {"Format", "XML"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
      {"SignatureVersion", "1.0"},
      {"Timestamp", "2016-02-23T12:46:24Z"},
      {"Version", "2014-05-26"},
  };
  EXPECT_EQ(RPCStringToSign("GET", params),
            "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML"
            "%26SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-"
            "4e0ad82fd6cf%26SignatureVersion%3D1.0%26Timestamp%3D2016-02-23T12%253A46%253A24Z"
            "%26Version%3D2014-05-26");
  auto signature = SignRPC("GET", params, "testsecret");
  ASSERT_TRUE(signature) << signature.error().Message();
  EXPECT_EQ(*signature, "OLeaidS1JvxuMvnyHOwuJ+uX5qY=");

  // A "Signature" member is never part of what is signed.
  Params with_signature = params;
  with_signature["Signature"] = "stale";
  EXPECT_EQ(SignRPC("GET", with_signature, "testsecret").value(), *signature);
  EXPECT_EQ(CanonicalQuery(with_signature), CanonicalQuery(params));
  EXPECT_NE(EncodeParams(with_signature).find("&Signature=stale&"), std::string::npos);
}

TEST(SigningTest, PercentEncoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"a+b*c/d=e&f%g", "a%2Bb%2Ac%2Fd%3De%26f%25g"},
      {"2016-02-23T12:46:24Z", "2016-02-23T12%3A46%3A24Z"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {std::string("\x00\xFF", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;

  const Params params = {{"b", "x y"}, {"a", "~*"}, {"B", "1"}};
  EXPECT_EQ(CanonicalQuery(params), "B=1&a=~%2A&b=x%20y");
  EXPECT_EQ(EncodeParams({}), "");
}

TEST(SigningTest, DigestsInHexadecimal) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(HMACSHA256Hex("Jefe", "what do ya want for nothing?").value(),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HMACSHA256Hex("", "").value(),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace provider::signing
