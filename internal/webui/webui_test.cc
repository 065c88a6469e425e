#include "internal/webui/webui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace webui {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kCSP =
    "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'";

// A stand-in for the API: answers 299 with a marker header and counts calls.
struct FakeAPI {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  httpserver::Handler handler() {
    auto log = seen;
    return [log](httpserver::Request& r) {
      log->push_back(r.method + " " + r.path);
      return httpserver::Response{299, {{"X-From-API", "1"}}, "api"};
    };
  }
};

httpserver::Request Req(std::string method, std::string path,
                        httpserver::Headers headers = {}) {
  httpserver::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = path;
  r.headers = std::move(headers);
  return r;
}

std::string FirstAsset(std::string_view ext) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.name.starts_with("assets/") && f.name.ends_with(ext)) return std::string(f.name);
  }
  return {};
}

std::string_view Embedded(std::string_view name) {
  for (const auto& f : EmbeddedFiles()) {
    if (f.name == name) return f.data;
  }
  return {};
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = New(api_.handler());
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    handler_ = std::move(*h);
  }
  httpserver::Response Serve(httpserver::Request r) { return handler_(r); }

  FakeAPI api_;
  httpserver::Handler handler_;
};

void ExpectSecurityHeaders(const httpserver::Response& res) {
  EXPECT_EQ(res.Header("Content-Security-Policy"), kCSP);
  EXPECT_EQ(res.Header("Permissions-Policy"), "geolocation=(), microphone=(), camera=()");
  EXPECT_EQ(res.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
}

TEST_F(HandlerTest, APIAndHealthPathsPassThroughUntouched) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api"},
           {"GET", "/api/v1/health"},
           {"POST", "/api/v1/reconcile/apply"},
           {"GET", "/health"},
           {"GET", "/health/live"},
           {"DELETE", "/api/v1/hub/notices/%61"},
       }) {
    SCOPED_TRACE(method + " " + path);
    auto res = Serve(Req(method, path));
    EXPECT_EQ(res.status, 299);
    EXPECT_EQ(res.body, "api");
    EXPECT_EQ(res.headers.size(), 1u) << "the console adds no header to API answers";
  }
  EXPECT_EQ(api_.seen->size(), 6u);
}

TEST_F(HandlerTest, ConsolePathsThatNameNoFileAreNotFound) {
  for (std::string path : {"/apiary", "/healthz", "/.gitkeep", "/assets/.x", "/assets/",
                           "/assets", "//index.html", "/a/../index.html", "/./index.html",
                           "/dashboard", "/nodes", "/missing.js", "/index.html/", "/%zz",
                           "/%2e%2e/index.html"}) {
    SCOPED_TRACE(path);
    auto res = Serve(Req("GET", path));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("Cache-Control"), "");
    ExpectSecurityHeaders(res);
  }
  EXPECT_THAT(*api_.seen, IsEmpty());
}

TEST_F(HandlerTest, OtherMethodsAreRefusedWithAllow) {
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "head"}) {
    SCOPED_TRACE(method);
    auto res = Serve(Req(method, "/"));
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.Header("Allow"), "GET, HEAD");
    EXPECT_EQ(res.body, "method not allowed\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    ExpectSecurityHeaders(res);
  }
}

TEST_F(HandlerTest, FilesCarryTypeAndCachePolicy) {
  std::string js = FirstAsset(".js");
  std::string css = FirstAsset(".css");
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  struct Case {
    std::string path;
    std::string file;
    std::string type;
    std::string cache;
  };
  for (const Case& c : std::vector<Case>{
           {"/", "index.html", "text/html; charset=utf-8", "no-store"},
           {"/index.html", "index.html", "text/html; charset=utf-8", "no-store"},
           {"/" + js, js, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
           {"/" + css, css, "text/css; charset=utf-8", "public, max-age=31536000, immutable"},
           {"/favicon.svg", "favicon.svg", "image/svg+xml", "public, max-age=3600"},
           {"/icons.svg", "icons.svg", "image/svg+xml", "public, max-age=3600"},
       }) {
    SCOPED_TRACE(c.path);
    auto res = Serve(Req("GET", c.path));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, Embedded(c.file));
    EXPECT_EQ(res.Header("Content-Type"), c.type);
    EXPECT_EQ(res.Header("Cache-Control"), c.cache);
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.Header("Last-Modified"), "");
    EXPECT_EQ(res.Header("ETag"), "");
    ExpectSecurityHeaders(res);
  }
}

TEST_F(HandlerTest, HeadAnswersLikeGet) {
  std::string js = FirstAsset(".js");
  auto get = Serve(Req("GET", "/" + js));
  auto head = Serve(Req("HEAD", "/" + js));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, get.headers);
  // The server sends the length of this body and drops the body itself.
  EXPECT_EQ(head.body.size(), get.body.size());
}

TEST_F(HandlerTest, ConditionalRequestsGetTheWholeFile) {
  for (auto header : {"If-None-Match", "If-Modified-Since"}) {
    SCOPED_TRACE(header);
    auto res = Serve(Req("GET", "/", {{header, "*"}}));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, Embedded("index.html"));
  }
}

TEST_F(HandlerTest, ByteRanges) {
  std::string_view page = Embedded("index.html");
  const uint64_t size = page.size();
  ASSERT_GT(size, 20u);
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  for (const Case& c : std::vector<Case>{
           {"bytes=0-9", 206, std::string(page.substr(0, 10)), fmt::format("bytes 0-9/{}", size)},
           {"bytes=5-", 206, std::string(page.substr(5)), fmt::format("bytes 5-{}/{}", size - 1, size)},
           {"bytes=-4", 206, std::string(page.substr(size - 4)),
            fmt::format("bytes {}-{}/{}", size - 4, size - 1, size)},
           {"bytes=10-99999", 206, std::string(page.substr(10)),
            fmt::format("bytes 10-{}/{}", size - 1, size)},
           {fmt::format("bytes={}-", size), 416, "invalid range: failed to overlap\n",
            fmt::format("bytes */{}", size)},
           {"bytes=-0", 416, "invalid range: failed to overlap\n", fmt::format("bytes */{}", size)},
           {"bytes=-0, -0", 416, "invalid range: failed to overlap\n", fmt::format("bytes */{}", size)},
           {"bytes=-0,0-1", 206, std::string(page.substr(0, 2)), fmt::format("bytes 0-1/{}", size)},
           {"bytes=9-3", 416, "invalid range\n", ""},
           {"items=0-1", 416, "invalid range\n", ""},
           {"bytes=0-", 206, std::string(page), fmt::format("bytes 0-{}/{}", size - 1, size)},
       }) {
    SCOPED_TRACE(c.range);
    auto res = Serve(Req("GET", "/", {{"Range", c.range}}));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Range"), c.content_range);
  }
}

TEST_F(HandlerTest, SeveralRangesAreAMultipartAnswer) {
  std::string_view page = Embedded("index.html");
  auto res = Serve(Req("GET", "/", {{"Range", "bytes=0-1, 4-5"}}));
  EXPECT_EQ(res.status, 206);
  std::string type = res.Header("Content-Type");
  ASSERT_THAT(type, HasSubstr("multipart/byteranges; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-1/" +
                         std::to_string(page.size()) +
                         "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                         std::string(page.substr(0, 2)) + "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 4-5/" + std::to_string(page.size()) +
                         "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                         std::string(page.substr(4, 2)) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(res.body, expected);
}

// A Range header is ignored (200 with the whole file) when it holds more
// than 16 ranges, when its ranges add up to more than the file, or when the
// multipart answer would be larger than the file.
TEST(RangeLimitTest, OversizedRangeRequestsGetTheWholeFile) {
  const std::string big(400000, 'b');
  const std::string tiny = "0123456789";
  auto tree = FileTree::New({{"index.html", "<p>"}, {"big.txt", big}, {"tiny.txt", tiny}});
  ASSERT_TRUE(tree.has_value());
  auto handler = NewWithFiles([](httpserver::Request&) { return httpserver::Response{}; },
                              std::move(*tree));
  auto ranges = [](int first, int count) {
    std::string header = "bytes=";
    for (int i = first; i < first + count; ++i) {
      header += fmt::format("{}{}-{}", i == first ? "" : ",", i * 10, i * 10);
    }
    return header;
  };
  // Fewer one-byte ranges than the file has bytes.
  std::string flood = "bytes=0-0";
  while (flood.size() < (1u << 20)) flood += ",0-0";
  struct Case {
    std::string name;
    std::string path;
    std::string range;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"16 ranges", "/big.txt", ranges(0, 16), 206},
           {"17 ranges", "/big.txt", ranges(0, 17), 200},
           {"17 ranges, some empty", "/big.txt", ranges(0, 17) + ",, ,", 200},
           {"a megabyte of one-byte ranges", "/big.txt", flood, 200},
           {"ranges adding up past the size", "/big.txt", "bytes=0-,0-", 200},
           {"a multipart answer larger than the file", "/tiny.txt", "bytes=0-0,2-2", 200},
           {"one range of a tiny file", "/tiny.txt", "bytes=2-3", 206},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Req("GET", c.path, {{"Range", c.range}});
    auto res = handler(r);
    EXPECT_EQ(res.status, c.status);
    const std::string& file = c.path == "/big.txt" ? big : tiny;
    if (c.status == 200) {
      EXPECT_TRUE(res.body == file);
      EXPECT_EQ(res.Header("Content-Range"), "");
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_LE(res.body.size(), file.size());
  }
}

TEST_F(HandlerTest, IfRangeWithoutValidatorServesWholeFile) {
  auto res = Serve(Req("GET", "/", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, Embedded("index.html"));
}

TEST(FileTreeTest, NeedsAnIndexPage) {
  EXPECT_FALSE(FileTree::New({{"favicon.svg", "x"}}).has_value());
  EXPECT_FALSE(FileTree::New({{"index.html", "x"}, {"a//b", "y"}}).has_value());
  auto tree = FileTree::New({{"index.html", "<p>"}, {"assets/a.js", "1"}});
  ASSERT_TRUE(tree.has_value());
  EXPECT_NE(tree->Find("assets/a.js"), nullptr);
  EXPECT_EQ(tree->Find("assets"), nullptr);
}

TEST(FileTreeTest, UnknownExtensionIsSniffed) {
  auto tree = FileTree::New({{"index.html", "<p>"}, {"notes", "plain words"}, {"blob", "\x01\x02"}});
  ASSERT_TRUE(tree.has_value());
  auto handler = NewWithFiles([](httpserver::Request&) { return httpserver::Response{}; },
                              std::move(*tree));
  auto text = Req("GET", "/notes");
  auto blob = Req("GET", "/blob");
  EXPECT_EQ(handler(text).Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(handler(blob).Header("Content-Type"), "application/octet-stream");
}

TEST(ValidPathTest, Table) {
  for (auto [name, valid] : std::vector<std::pair<std::string, bool>>{
           {"index.html", true}, {"assets/x.js", true}, {"", false}, {"/x", false},
           {"x/", false}, {"a//b", false}, {".", false}, {"a/./b", false}, {"..", false},
           {"a/../b", false}, {".gitkeep", true}}) {
    EXPECT_EQ(ValidPath(name), valid) << name;
  }
}

// The program carries exactly the files of the console build.
TEST(EmbeddedFilesTest, MatchTheBuildByteForByte) {
  namespace fs = std::filesystem;
  const fs::path root = QUOREL_CONSOLE_DIST_DIR;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), root).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& f : EmbeddedFiles()) {
    embedded.insert(std::string(f.name));
    std::ifstream in(root / std::string(f.name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, f.data) << f.name;
  }
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.contains("index.html"));
  EXPECT_TRUE(embedded.contains(".gitkeep"));
}

}  // namespace
}  // namespace webui
