#include "internal/provider/adapterutil/keypair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apperror/apperror.h"
#include "internal/provider/adapterutil/adapterutil.h"

namespace provider::adapterutil {
namespace {

// Whether every byte of a string's buffer is zero.
bool Zeroed(const std::string& s) {
  for (size_t i = 0; i < s.capacity(); ++i) {
    if (s.data()[i] != '\0') return false;
  }
  return s.empty();
}

TEST(KeyPairTest, ChecksInOrder) {
  const KeyPairChecks together{"svc keys must not be empty", "invalid Svc API URL"};
  const KeyPairChecks apart{"svc id must not be empty", "invalid Svc API URL", "svc secret must not be empty"};
  const KeyPairChecks slash{"svc keys must not be empty", "invalid Svc API URL", {}, true};
  struct Case {
    const KeyPairChecks* checks;
    std::string id;
    std::string secret;
    std::string base;
    std::string error;  // empty: built
    std::string path;   // of the base address built
  };
  const std::vector<Case> cases = {
      {&together, " ", "s", "https://api.test", "svc keys must not be empty", ""},
      {&together, "i", "\t", "https://api.test", "svc keys must not be empty", ""},
      {&together, " ", "s", "api.test", "svc keys must not be empty", ""},
      {&together, "i", "s", "api.test/x", "invalid Svc API URL \"api.test/x\"", ""},
      {&together, " i ", " s ", "https://api.test/base/", "", "/base/"},
      {&apart, " ", " ", "https://api.test", "svc id must not be empty", ""},
      {&apart, "i", " ", "https://api.test", "svc secret must not be empty", ""},
      {&apart, "i", "s", "https:///", "invalid Svc API URL \"https:///\"", ""},
      {&slash, "i", "s", "https://api.test/", "", ""},
      {&slash, "i", "s", "https://api.test/v1/", "", "/v1"},
      {&slash, "i", "s", "api.test/", "invalid Svc API URL \"api.test/\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto frame = CheckKeyPair(*c.checks, c.base, std::string(c.id), std::string(c.secret), nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().Message(), c.error);
      EXPECT_EQ(errs::As<apperror::Error>(frame.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(frame->credentials.id(), c.id);
    EXPECT_EQ(frame->credentials.secret(), c.secret);
    EXPECT_EQ(frame->base_url.path, c.path);
    ASSERT_NE(frame->client, nullptr);
    EXPECT_EQ(frame->client->timeout(), kDefaultClientTimeout);
  }

  // A client given is kept.
  auto client = std::make_shared<httpclient::Client>(nullptr);
  auto frame = CheckKeyPair(together, "https://api.test", "i", "s", client);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->client, client);
}

TEST(KeyPairTest, CredentialsLeaveNoCopies) {
  for (const bool valid : {true, false}) {
    // Short enough to live inside the string objects themselves.
    std::string id = "key-1";
    std::string secret = "s3cret";
    auto frame = CheckKeyPair({"svc keys must not be empty", "invalid Svc API URL"},
                              valid ? "https://api.test" : "api.test", std::move(id), std::move(secret),
                              nullptr);
    EXPECT_EQ(static_cast<bool>(frame), valid);
    EXPECT_TRUE(Zeroed(id));
    EXPECT_TRUE(Zeroed(secret));
  }

  std::string id(64, 'i');
  std::string secret(64, 's');
  Credentials first(std::move(id), std::move(secret));
  EXPECT_TRUE(Zeroed(id));
  EXPECT_TRUE(Zeroed(secret));
  Credentials second(std::move(first));
  EXPECT_EQ(second.id(), std::string(64, 'i'));
  EXPECT_EQ(second.secret(), std::string(64, 's'));
  EXPECT_TRUE(Zeroed(first.id()));
  EXPECT_TRUE(Zeroed(first.secret()));
}

}  // namespace
}  // namespace provider::adapterutil
