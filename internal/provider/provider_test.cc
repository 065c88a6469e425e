/*
 * Checks the package's free functions in isolation, without a database or network. The two
 * classifiers take errors built as a sentinel wrapped in other errors or as bare message text,
 * because provider replies arrive in either shape. The credential tests go both ways: encoding
 * must give exact JSON, and decoding must tell an envelope from a legacy plain secret. Neither
 * outcome depends on the other tests, so they can run in any order.
 */
#include "internal/provider/provider.h"

#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"

namespace provider {
namespace {

TEST(ProviderTest, QuotaClassifier) {
  struct Case {
    errs::Error err;
    bool want;
  };
  // The second case buries the sentinel under two layers, an apperror and a Wrap. The text cases
  // ignore letter case, while the bare word "quota" is too little to match.
  const Case cases[] = {
      {errs::Error(), false},
      {errs::Wrap(apperror::New(apperror::kPermanentProvider, ErrQuotaExceeded()), "create"), true},
      {errs::New("code QUOTA_EXCEEDED from api"), true},
      {errs::New("Record Quota Exceeded"), true},
      {errs::New("已达到记录数量上限"), true},
      {errs::New("超出最大解析记录数上限"), true},
      {errs::New("解析配额不足"), true},
      {errs::New("DNS record quota exceeded"), true},  // same text, other error
      {errs::New("quota"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsQuotaExceeded(c.err), c.want) << c.err.Message();
}

TEST(ProviderTest, PolicyClassifierAndInference) {
  EXPECT_TRUE(IsIPPolicyRejected(errs::Wrap(ErrIPPolicyRejected(), "x")));
  EXPECT_TRUE(IsIPPolicyRejected(errs::New("Target IP Policy: nope")));
  EXPECT_TRUE(IsIPPolicyRejected(errs::New("当前解析策略仅允许私网地址")));
  EXPECT_FALSE(IsIPPolicyRejected(errs::New("policy")));
  EXPECT_FALSE(IsIPPolicyRejected(errs::Error()));

  // This message names both private and public addresses. The private reading has to win, or "not
  // public" would be taken as "public only".
  EXPECT_EQ(InferRejectedIPPolicy(errs::New("仅允许私网地址, 不允许公共互联网")), "private_tailscale");
  EXPECT_EQ(InferRejectedIPPolicy(errs::New("only TAILSCALE addresses")), "private_tailscale");
  EXPECT_EQ(InferRejectedIPPolicy(errs::New("仅允许公共互联网地址")), "public");
  EXPECT_EQ(InferRejectedIPPolicy(errs::New("other")), "");
  EXPECT_EQ(InferRejectedIPPolicy(errs::Error()), "");
}

TEST(ProviderTest, EncodeCredentials) {
  EXPECT_EQ(*EncodeCredentials("", "s"), R"({"version":1,"secret":"s"})");
  // Spaces around both values survive encoding; nothing is trimmed.
  EXPECT_EQ(*EncodeCredentials(" id ", " s "), R"({"version":1,"access_id":" id ","secret":" s "})");
  // The byte 0xff is not valid UTF-8, so it has no JSON form and encoding returns an error.
  EXPECT_FALSE(EncodeCredentials("", "\xff"));
}

TEST(ProviderTest, DecodeCredentials) {
  struct Case {
    std::string in;
    bool envelope;
    std::string err;
    std::string access_id;
    std::string secret;
  };
  // The first six inputs count as legacy secrets: no JSON object, no numeric version, or a secret
  // that is not a string. Their decoded fields stay empty and no error is set, so the caller must
  // use the input bytes themselves. An envelope with a blank or absent secret is an error instead.
  // The last case shows that member names match in any letter case and that extra members are
  // ignored.
  const Case cases[] = {
      {"plain-token", false, "", "", ""},
      {"[1,2]", false, "", "", ""},
      {R"({"secret":"s"})", false, "", "", ""},
      {R"({"version":null,"secret":"s"})", false, "", "", ""},
      {R"({"version":"1","secret":"s"})", false, "", "", ""},
      {R"({"version":1,"secret":5})", false, "", "", ""},
      {R"({"version":2,"secret":"s"})", true, "unsupported provider credential version", "", ""},
      {R"({"version":1,"secret":"   "})", true, "provider credential secret is empty", "", ""},
      {R"({"version":1})", true, "provider credential secret is empty", "", ""},
      {R"({"version":1,"access_id":"id","secret":" s "})", true, "", "id", " s "},
      {R"({"Version":1,"Secret":"s","extra":true})", true, "", "", "s"},
  };
  for (const auto& c : cases) {
    DecodedCredentials d = DecodeCredentials(c.in);
    EXPECT_EQ(d.envelope, c.envelope) << c.in;
    EXPECT_EQ(d.err.Message(), c.err) << c.in;
    EXPECT_EQ(d.access_id, c.access_id) << c.in;
    EXPECT_EQ(d.secret, c.secret) << c.in;
  }
}

TEST(ProviderTest, LegacyAccessIdFromConfig) {
  EXPECT_EQ(*LegacyAccessIDFromConfig(""), "");
  EXPECT_EQ(*LegacyAccessIDFromConfig("{}"), "");
  EXPECT_EQ(*LegacyAccessIDFromConfig(R"({"id":"key-1","other":2})"), "key-1");
  // Valid JSON that is not an object is refused, just like text that does not parse.
  EXPECT_EQ(LegacyAccessIDFromConfig("\"text\"").error().Message(),
            "invalid legacy DNS provider config");
  EXPECT_FALSE(LegacyAccessIDFromConfig("{broken"));
}

TEST(ProviderTest, WipeClears) {
  std::string s = "secret";
  Wipe(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace provider
