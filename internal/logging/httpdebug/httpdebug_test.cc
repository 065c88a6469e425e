#include "internal/logging/httpdebug/httpdebug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace logging::httpdebug {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LinesWriter final : public Writer {
 public:
  errs::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.push_back(nlohmann::json::parse(data));
    raw_ += data;
    return data.size();
  }
  std::vector<nlohmann::json> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
  std::string raw_;
};

class DebugRoundTripperTest : public ::testing::Test {
 protected:
  Logger MakeLogger(Level level) {
    return Logger(std::make_shared<RedactionHandler>(std::make_shared<JSONHandler>(writer_, level)));
  }

  // A transport that records what it was sent and answers with reply_.
  std::shared_ptr<httpclient::Transport> Base() {
    return std::make_shared<httpclient::FuncTransport>(
        [this](const ctx::Context&, const httpclient::Request& req)
            -> errs::Result<httpclient::Response> {
          sent_.push_back(req);
          if (fail_) return errs::Fail(fail_);
          return reply_;
        });
  }

  std::shared_ptr<LinesWriter> writer_ = std::make_shared<LinesWriter>();
  std::vector<httpclient::Request> sent_;
  httpclient::Response reply_{204, {}, "", ""};
  errs::Error fail_;
};

TEST_F(DebugRoundTripperTest, QuietAboveDebug) {
  auto rt = NewDebugRoundTripper(Base(), MakeLogger(Level::kInfo));
  httpclient::Request req{"POST", "https://u:p@api.example.com/x?token=abc", {{"Authorization", "k"}},
                          "password=x", 0};
  auto resp = rt->RoundTrip(ctx::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 204);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].url, req.url);
  EXPECT_EQ(sent_[0].body, req.body);
  EXPECT_EQ(sent_[0].headers.Get("Authorization"), "k");
  EXPECT_TRUE(writer_->lines().empty());

  // No logger at all is the same.
  auto quiet = NewDebugRoundTripper(Base(), Logger());
  ASSERT_TRUE(quiet->RoundTrip(ctx::Context::Background(), req));
  EXPECT_TRUE(writer_->lines().empty());
}

TEST_F(DebugRoundTripperTest, RequestAndResponseRecords) {
  auto rt = NewDebugRoundTripper(Base(), MakeLogger(Level::kDebug));
  reply_.status = 200;
  httpclient::Request req{"POST", "https://user:pw@api.example.com/v1/x?zone=x&token=abc&Signature=s",
                          {{"Authorization", "Bearer hunter2"}, {"X-Auth-Key", "hunter2"}},
                          "login_token=1,abc&format=json", 0};
  auto resp = rt->RoundTrip(ctx::Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(sent_[0].url, req.url);  // the request itself is untouched
  auto lines = writer_->lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string want_url =
      "https://api.example.com/v1/x?Signature=%5BREDACTED%5D&token=%5BREDACTED%5D&zone=x";
  EXPECT_EQ(lines[0]["level"], "DEBUG");
  EXPECT_EQ(lines[0]["msg"], "HTTP request");
  EXPECT_EQ(lines[0]["operation"], "http.request");
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["url"], want_url);
  EXPECT_EQ(lines[0]["body"], "format=json&login_token=%5BREDACTED%5D");
  EXPECT_EQ(lines[1]["msg"], "HTTP response");
  EXPECT_EQ(lines[1]["operation"], "http.response");
  EXPECT_EQ(lines[1]["url"], want_url);
  EXPECT_EQ(lines[1]["status"], 200);
  EXPECT_FALSE(lines[1].contains("error"));
  EXPECT_THAT(writer_->raw(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(writer_->raw(), Not(HasSubstr("Authorization")));
  EXPECT_THAT(writer_->raw(), Not(HasSubstr("pw@")));
}

TEST_F(DebugRoundTripperTest, TransportFailureIsLoggedAndReturnedUnchanged) {
  fail_ = errs::New("dial tcp: connect https://api.example.com/?token=abc refused");
  auto rt = NewDebugRoundTripper(Base(), MakeLogger(Level::kDebug));
  httpclient::Request req{"GET", "http://127.0.0.1:1/", {}, "", 0};
  auto resp = rt->RoundTrip(ctx::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error() == fail_);
  auto lines = writer_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["body"], "");
  EXPECT_FALSE(lines[1].contains("status"));
  ASSERT_TRUE(lines[1].contains("error"));
  EXPECT_THAT(lines[1]["error"].get<std::string>(), HasSubstr("refused"));
  EXPECT_THAT(lines[1]["error"].get<std::string>(), Not(HasSubstr("abc")));
}

TEST(RedactTest, URLs) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/x", "https://api.example.com/x"},
      {"https://api.example.com/x?token=abc&zone=x",
       "https://api.example.com/x?token=%5BREDACTED%5D&zone=x"},
      {"https://api.example.com/x?b=2&a=1&a=0", "https://api.example.com/x?a=1&a=0&b=2"},
      {"https://a.example/?AccessKeyId=k&apikey=1&ApiKey=2&x=a%20b",
       "https://a.example/?AccessKeyId=%5BREDACTED%5D&ApiKey=%5BREDACTED%5D&apikey=%5BREDACTED%5D&x=a+b"},
      {"https://a.example/?token=1&token=2", "https://a.example/?token=%5BREDACTED%5D"},
      {"https://a.example/?bad=%zz&ok=1", "https://a.example/?ok=1"},
      {"https://me:secret@a.example/p", "https://a.example/p"},
      {"https://a.example/p?", "https://a.example/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedURL(c.in), c.want) << c.in;
  EXPECT_EQ(RedactQuery({{"password", "x"}, {"id", "7"}}), "id=7&password=%5BREDACTED%5D");
  EXPECT_TRUE(IsSecretParam("X-Api-Key-ish_apikey"));
  EXPECT_FALSE(IsSecretParam("zone"));
}

TEST(RedactTest, Bodies) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"blank", " \n\t", ""},
      {"form", "login_token=1,abc&format=json", "format=json&login_token=%5BREDACTED%5D"},
      {"only apikey", "apikey=xyz", "apikey=%5BREDACTED%5D"},
      {"one field password", "password=x", "password=%5BREDACTED%5D"},
      {"plain form", "domain=example.com&ttl=600", "domain=example.com&ttl=600"},
      {"json",
       R"({"secret":"s","Secret":"S","client_secret":"c","access_token":"a","lease_token":"l",)"
       R"("name":"n","num_secret":5,"nested":{"password":"p","ok":true},"list":[{"apiKey":"k"}],)"
       R"("access_id":"i","token":null})",
       R"({"secret":"[REDACTED]","Secret":"[REDACTED]","client_secret":"[REDACTED]",)"
       R"("access_token":"[REDACTED]","lease_token":"[REDACTED]","name":"n",)"
       R"("num_secret":"[REDACTED]","nested":{"password":"[REDACTED]","ok":true},)"
       R"("list":[{"apiKey":"[REDACTED]"}],"access_id":"[REDACTED]","token":null})"},
      {"json array", R"([{"Password" : "p"}])", R"([{"Password":"[REDACTED]"}])"},
      {"cut json", "{\"name\":\"n\", \"Token\" : \"abc\", \"secret\":\"unfinish",
       "{\"name\":\"n\", \"Token\":\"[REDACTED]\", \"secret\":\"[REDACTED]\""},
      {"other text", "hello world", "hello world"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactFormBody(c.in), c.want) << c.name;
}

TEST_F(DebugRoundTripperTest, LongBodyIsCutBeforeMasking) {
  auto rt = NewDebugRoundTripper(Base(), MakeLogger(Level::kDebug));
  std::string body = "{\"name\":\"";
  body.append(kMaxBodyBytes, 'n');
  body += "\",\"password\":\"p\"}";
  std::string cut_secret = "{\"name\":\"n\",\"password\":\"";
  cut_secret.append(kMaxBodyBytes, 'p');
  cut_secret += "\"}";
  ASSERT_TRUE(rt->RoundTrip(ctx::Context::Background(),
                            httpclient::Request{"POST", "https://a.example/", {}, body, 0}));
  ASSERT_TRUE(rt->RoundTrip(ctx::Context::Background(),
                            httpclient::Request{"POST", "https://a.example/", {}, cut_secret, 0}));
  auto lines = writer_->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["body"].get<std::string>().size(), kMaxBodyBytes);
  EXPECT_EQ(lines[2]["body"], "{\"name\":\"n\",\"password\":\"[REDACTED]\"");
  EXPECT_EQ(sent_[1].body, cut_secret);
}

}  // namespace
}  // namespace logging::httpdebug
