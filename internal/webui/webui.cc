#include "internal/webui/webui.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/ident/ident.h"

namespace webui {
namespace {

constexpr std::string_view kIndex = "index.html";

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

bool IsAPIPath(std::string_view path) {
  return path == "/api" || path.starts_with("/api/") || path == "/health" ||
         path.starts_with("/health/");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded path; nothing when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

httpserver::Response PlainError(httpserver::Response response, int status,
                                 std::string_view message) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
  return response;
}

std::string_view ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return {};
}

// Content type from the bytes, for names without a known extension: text
// without control characters is plain text, anything else binary.
std::string_view SniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  for (unsigned char c : head) {
    bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
    if (control || c == 0x7f) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view CacheControlFor(std::string_view name) {
  if (name.starts_with("assets/")) return "public, max-age=31536000, immutable";
  if (name == kIndex) return "no-store";
  return "public, max-age=3600";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// More ranges than this in one header are not served: the header is ignored.
constexpr size_t kMaxRanges = 16;

enum class RangeError { kNone, kInvalid, kNoOverlap, kTooMany };

// Parses a Range header ("bytes=0-9,20-") against a content size.
RangeError ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  size_t parts = 0;
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = Trim(header.substr(0, comma));
    if (!part.empty() && ++parts > kMaxRanges) return RangeError::kTooMany;
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view first = Trim(part.substr(0, dash));
      std::string_view last = Trim(part.substr(dash + 1));
      ByteRange r;
      bool beyond_end = false;
      if (first.empty()) {
        auto n = ParseCount(last);
        if (!n) return RangeError::kInvalid;
        uint64_t count = std::min(*n, size);
        if (count == 0) {
          // A suffix of no bytes ("-0", or any suffix of an empty file)
          // selects nothing, like a range that begins past the end.
          no_overlap = true;
          beyond_end = true;
        } else {
          r.start = size - count;
          r.length = count;
        }
      } else {
        auto start = ParseCount(first);
        if (!start) return RangeError::kInvalid;
        if (*start >= size) {
          no_overlap = true;
          beyond_end = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = ParseCount(last);
            if (!end || r.start > *end) return RangeError::kInvalid;
            uint64_t e = std::min(*end, size - 1);
            r.length = e - r.start + 1;
          }
        }
      }
      if (!beyond_end) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

std::string NewBoundary() {
  std::array<uint8_t, 15> bytes{};
  ident::SecureRandom random;
  if (!random.Fill(bytes)) return "quorel-console-byteranges-boundary";
  return ident::HexEncode(bytes);
}

httpserver::Response WholeFile(httpserver::Response response, std::string_view data) {
  response.status = 200;
  response.body = std::string(data);
  return response;
}

// Serves content from memory: length, byte ranges (206, 416), no
// modification time and no entity tag, so conditional requests get the
// whole file. A range answer is never larger than the file: a Range header
// with more than kMaxRanges ranges, with ranges that add up to more than the
// file, or whose multipart answer would be larger is ignored.
httpserver::Response ServeContent(httpserver::Response response,
                                  const httpserver::Request& request, std::string_view data,
                                  std::string_view content_type) {
  uint64_t size = data.size();
  response.SetHeader("Accept-Ranges", "bytes");
  std::string range = request.Header("Range");
  // Without a validator an If-Range condition never holds: the whole file.
  if (range.empty() || httpserver::HasHeader(request.headers, "If-Range")) {
    return WholeFile(std::move(response), data);
  }
  std::vector<ByteRange> ranges;
  RangeError err = ParseRanges(range, size, ranges);
  if (err == RangeError::kTooMany) return WholeFile(std::move(response), data);
  if (err != RangeError::kNone) {
    if (err == RangeError::kNoOverlap) {
      response.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return PlainError(std::move(response), 416, "invalid range: failed to overlap");
    }
    return PlainError(std::move(response), 416, "invalid range");
  }
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (ranges.empty() || total > size) return WholeFile(std::move(response), data);
  if (ranges.size() == 1) {
    response.status = 206;
    response.SetHeader("Content-Range", ContentRange(ranges[0], size));
    response.body = std::string(data.substr(ranges[0].start, ranges[0].length));
    return response;
  }
  std::string boundary = NewBoundary();
  std::vector<std::string> part_heads;
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                       "\r\nContent-Range: " + ContentRange(ranges[i], size);
    if (!content_type.empty()) head += "\r\nContent-Type: " + std::string(content_type);
    head += "\r\n\r\n";
    length += head.size() + ranges[i].length;
    part_heads.push_back(std::move(head));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();
  if (length > size) return WholeFile(std::move(response), data);
  std::string body;
  body.reserve(length);
  for (size_t i = 0; i < ranges.size(); ++i) {
    body += part_heads[i];
    body += data.substr(ranges[i].start, ranges[i].length);
  }
  body += tail;
  response.status = 206;
  response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  response.body = std::move(body);
  return response;
}

}  // namespace

bool ValidPath(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    size_t slash = name.find('/');
    std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

errs::Result<FileTree> FileTree::New(const std::vector<File>& files) {
  FileTree tree;
  for (const auto& f : files) {
    if (!ValidPath(f.name)) {
      return errs::Fail(errs::Newf("console files: invalid file name {}", std::string(f.name)));
    }
    tree.files_.emplace(std::string(f.name), f.data);
  }
  if (!tree.files_.contains(kIndex)) return errs::Fail(errs::New("console files: index.html is missing"));
  return tree;
}

const std::string_view* FileTree::Find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

void SetSecurityHeaders(httpserver::Response& response) {
  response.SetHeader("Content-Security-Policy",
                     "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; "
                     "form-action 'self'");
  response.SetHeader("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
  response.SetHeader("Referrer-Policy", "no-referrer");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader("X-Frame-Options", "DENY");
}

httpserver::Response Handler::ServeHTTP(httpserver::Request& request) const {
  std::optional<std::string> decoded = DecodePath(request.path);
  const std::string& path = decoded ? *decoded : request.path;
  if (IsAPIPath(path)) return api_(request);

  httpserver::Response response;
  SetSecurityHeaders(response);
  if (request.method != "GET" && request.method != "HEAD") {
    response.SetHeader("Allow", "GET, HEAD");
    return PlainError(std::move(response), 405, "method not allowed");
  }
  if (!decoded) return PlainError(std::move(response), 404, "404 page not found");

  std::string_view name = path;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = kIndex;
  const std::string_view* data = nullptr;
  if (ValidPath(name) && !name.starts_with('.') && name.find("/.") == std::string_view::npos) {
    data = frontend_.Find(name);
  }
  if (data == nullptr) return PlainError(std::move(response), 404, "404 page not found");

  std::string_view content_type = ContentTypeByExtension(name);
  if (content_type.empty()) content_type = SniffContentType(*data);
  response.SetHeader("Content-Type", std::string(content_type));
  response.SetHeader("Cache-Control", std::string(CacheControlFor(name)));
  return ServeContent(std::move(response), request, *data, content_type);
}

httpserver::Handler NewWithFiles(httpserver::Handler api, FileTree frontend) {
  auto handler = std::make_shared<const Handler>(std::move(api), std::move(frontend));
  return [handler](httpserver::Request& request) { return handler->ServeHTTP(request); };
}

errs::Result<httpserver::Handler> New(httpserver::Handler api) {
  auto tree = FileTree::New(EmbeddedFiles());
  if (!tree) return errs::Fail(errs::Wrap(tree.error(), "console handler"));
  return NewWithFiles(std::move(api), std::move(*tree));
}

}  // namespace webui
