/*
 * Guards the web API with a password login and runs an optional second HTTP listener for remote
 * users. Gate screens a request by Host, by origin and then by login; CheckAccess accepts the
 * desktop marker, the command-line token or a session cookie signed under the session key and the
 * password hash. mu_ covers the configuration and the running listener, ended_mu_ the logged-out
 * tokens, rate_mu_ the login counts. Where they nest, end_mu_ is taken first, then mu_, then
 * ended_mu_. A remote listener starts only after ConfigureRemoteWebServer has supplied the handler
 * builder.
 */
#include "internal/api/webaccess.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/response/response.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/database/database.h"
#include "internal/jsonx/jsonx.h"
#include "internal/netip/netip.h"
#include "internal/provider/provider.h"
#include "internal/text/text.h"

namespace api {
namespace detail_webaccess {

// The whole configuration is one JSON document in this row of application_metadata, so a store
// replaces all members together.
constexpr std::string_view kConfigKey = "web_access_config";
constexpr std::string_view kCLITokenPrefix = "quorel_cli_";
// BeginLoginAttempt counts a try before its password is compared, so this bounds tries and not
// just wrong ones: the first five of a window pass and the sixth is refused.
constexpr int kMaxLoginFailures = 5;
// The window runs from a client's first try and is not extended by later ones.
constexpr auto kLoginWindow = std::chrono::seconds(60);
constexpr auto kRemoteStopGrace = std::chrono::seconds(3);
// Applies when the options give no positive bound. A logout that finds this many unexpired entries
// rotates the session key and so ends every session.
constexpr size_t kMaxEndedSessions = 4096;

constexpr std::string_view kMsgInvalidHost = "拒绝非法 Host 请求";
constexpr std::string_view kMsgCrossSite = "已拦截跨站请求";
constexpr std::string_view kMsgCrossOrigin = "已拦截跨源请求";
constexpr std::string_view kMsgAuthRequired = "请先输入访问密码登录";
constexpr std::string_view kMsgInvalidPassword = "访问密码错误";
constexpr std::string_view kMsgPasswordTooShort = "访问密码长度至少需要 6 位";
constexpr std::string_view kMsgPasswordTooLong = "访问密码长度不能超过 72 字节";
constexpr std::string_view kMsgPasswordNul = "访问密码不能包含空字符";
constexpr std::string_view kMsgHashFailed = "密码加密失败";
constexpr std::string_view kMsgEnableNeedsPassword =
    "开启远程 Web 访问前必须先设置访问密码（至少 6 位）";
constexpr std::string_view kMsgProtectNeedsPassword = "开启本机浏览器密码保护前必须先设置访问密码";
constexpr std::string_view kMsgSaveFailed = "保存远程访问配置失败";

// An absent marker and one with any text other than "true" both count as unset.
bool MarkerSet(const httpserver::Request& r, std::string_view name) {
  auto it = r.markers.find(std::string(name));
  return it != r.markers.end() && it->second == "true";
}

std::string StripBrackets(std::string_view s) {
  // Every bracket at either end is dropped, so "[::1]" and "::1" both give "::1". Text made of
  // brackets alone gives an empty string.
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == '[' || s[b] == ']')) ++b;
  while (e > b && (s[e - 1] == '[' || s[e - 1] == ']')) --e;
  return std::string(s.substr(b, e - b));
}

// The host part of host:port, or the whole text when it does not split.
std::string HostPart(std::string_view s) {
  // A bare IPv6 address does not split, because the part before its last colon holds a colon too.
  // "::1" therefore comes back whole instead of being cut.
  std::string host;
  std::string port;
  if (webaccess::SplitHostPort(s, &host, &port)) return host;
  return std::string(s);
}

bool IsLoopbackIP(std::string_view s) {
  auto addr = netip::ParseAddr(s);
  return addr && addr->Unmap().IsLoopback();
}

std::string RemoteAddrOf(const httpserver::Request& r) {
  return r.remote_addr.empty() ? r.remote_ip : r.remote_addr;
}

std::string HostOf(const httpserver::Request& r) {
  return r.host.empty() ? r.Header("Host") : r.host;
}

// The login-failure table's key for a remote address: an IPv4 address
// (also one written as IPv6) as it is, an IPv6 address by its /64 (a client
// commonly holds a whole /64), anything else as its host text.
std::string LoginClientKey(std::string_view remote_addr) {
  // Brackets, port, zone and the IPv4-in-IPv6 form are removed first, so different spellings of
  // one address share one count. All the rate methods must build their key here, or a successful
  // login would not find the entry that its tries made.
  std::string host = StripBrackets(HostPart(text::TrimSpace(remote_addr)));
  auto addr = netip::ParseAddr(host);
  if (!addr) return host;
  netip::Addr ip = addr->WithoutZone().Unmap();
  if (ip.Is4()) return ip.String();
  return netip::Prefix(ip, 64).Masked().String();
}

// floor rounds toward the past also before 1970, where a plain cast would round toward zero: half
// a second before the epoch gives -1, not 0.
int64_t UnixSeconds(timeutil::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Base64URL(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is the exact length without padding: (32 * 4 + 2) / 3 is 43 for a SHA-256 MAC, and (16 *
  // 4 + 2) / 3 is 22 for a session nonce.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte has 8 bits and takes two characters; two have 16 bits and take three. The
  // unused low bits are zero and no "=" is added, so the text fits into a cookie and a
  // dot-separated token as it is.
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Lengths are compared openly, and texts of equal length take a time that does not depend on where
// they differ. That suits MACs, hashes and tokens, whose length follows from their format.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::string& s) { provider::Wipe(s); }

// The parameter is unsigned so that bytes from 0x80 up compare as large values and are refused; as
// a signed char they would be negative.
bool IsCookieNameByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                     std::string_view::npos;
}

// Space and comma pass. The quote, the semicolon and the backslash do not, as they delimit or
// escape text in cookies.
bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The first valid cookie of that name over every Cookie header.
std::optional<std::string> FirstCookie(const httpserver::Request& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (!text::EqualFold(key, "Cookie")) continue;
    for (const std::string& part : text::Split(value, ";")) {
      std::string_view pair = text::TrimSpace(part);
      if (pair.empty()) continue;
      // Without "=" this is npos: the whole pair is then the name and the value stays empty.
      size_t eq = pair.find('=');
      std::string_view cname = pair.substr(0, eq);
      if (cname.empty() || !std::all_of(cname.begin(), cname.end(), [](char c) {
            return IsCookieNameByte(static_cast<unsigned char>(c));
          })) {
        continue;
      }
      if (cname != name) continue;
      std::string_view cvalue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      // One surrounding pair of quotes is taken off before the bytes are checked, since a quote
      // within the value makes it invalid. A lone quote is too short to be a pair and fails that
      // check.
      if (cvalue.size() > 1 && cvalue.front() == '"' && cvalue.back() == '"') {
        cvalue = cvalue.substr(1, cvalue.size() - 2);
      }
      // A bad value skips this cookie and not the search, so a later cookie of the same name can
      // still be found.
      if (!std::all_of(cvalue.begin(), cvalue.end(),
                       [](char c) { return IsCookieValueByte(static_cast<unsigned char>(c)); })) {
        continue;
      }
      return std::string(cvalue);
    }
  }
  return std::nullopt;
}

// HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps browsers from
// sending it with cross-site requests. A max_age of 0, as Logout passes, makes the browser drop
// the cookie at once.
std::string SessionCookie(std::string_view value, int64_t max_age) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", kSessionCookieName,
                     value, max_age);
}

// The host (with port) of an Origin value parsed as a URL; empty when it
// does not parse or names no host.
std::string OriginHost(std::string_view origin) {
  for (char c : origin) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  std::string_view rest = origin;
  // An optional scheme: a letter, then letters, digits, "+", "-" or ".".
  for (size_t i = 0; i < origin.size(); ++i) {
    char c = origin[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return "";
      rest = origin.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // Browsers send "null" for an opaque origin. It has no "//", so it yields an empty host, which
  // IsSameOrigin takes as foreign.
  if (!rest.starts_with("//")) return "";
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return "";
  // A port, when present, must be digits.
  std::string_view after_host = authority;
  // An IPv6 host has colons of its own, so the port is looked for behind the closing bracket:
  // "[::1]:8080" leaves ":8080" and "[::1]" leaves nothing.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') return "";
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    after_host = authority.substr(colon);
  } else {
    after_host = {};
  }
  if (!after_host.empty()) {
    // An empty port, as in "localhost:", passes, because all_of is true over no characters.
    std::string_view port = after_host.substr(1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "";
    }
  }
  for (char c : authority) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return "";
    }
  }
  return std::string(authority);
}

// Checks the layout alone: a four-character prefix, two cost digits from 04 to 31, a "$" and 53
// characters of salt and hash, 60 in all. HashPassword uses it to detect a failed crypt_r, and
// ComparePassword to refuse stored text that could not serve as a setting.
bool IsBcryptHash(std::string_view h) {
  if (h.size() != 60) return false;
  if (!(h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$"))) return false;
  if (!std::isdigit(static_cast<unsigned char>(h[4])) ||
      !std::isdigit(static_cast<unsigned char>(h[5])) || h[6] != '$') {
    return false;
  }
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (char c : h.substr(7)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Runs crypt_r over a password and a setting; empty on failure.
std::string Crypt(std::string_view password, const char* setting) {
  // crypt_data is large, so it is put on the heap and not on a request thread's stack. crypt_r
  // expects it zeroed before the first use.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // A string_view need not end in a NUL, hence the copy. crypt_r reads up to the first NUL, which
  // is why the callers refuse passwords that contain one.
  std::string phrase(password);
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  std::string result;
  // Depending on the implementation, crypt_r reports failure with null or with text that starts
  // with "*"; both become an empty result. The text is copied here because out may point into
  // data, which is wiped next.
  if (out != nullptr && out[0] != '*') result = out;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  Wipe(phrase);
  return result;
}

bool ReadConfig(std::string_view document, WebAccessConfig* cfg) {
  auto parsed = jsonx::Parse(document);
  if (!parsed || !parsed->is_object()) return false;
  jsonx::Reader reader(*parsed, "web access config");
  reader.Bool("enabled", cfg->enabled)
      .String("listen_addr", cfg->listen_addr)
      .String("password_hash", cfg->password_hash)
      .Bool("protect_local", cfg->protect_local)
      .String("session_key", cfg->session_key)
      .String("cli_token", cfg->cli_token);
  return static_cast<bool>(reader);
}

// This form holds the password hash, the session key and the command-line token, so PersistLocked
// wipes it after use. ViewJSON builds the form for clients and holds none of them.
std::string EncodeConfig(const WebAccessConfig& cfg) {
  nlohmann::ordered_json j;
  j["enabled"] = cfg.enabled;
  j["listen_addr"] = cfg.listen_addr;
  j["password_hash"] = cfg.password_hash;
  j["protect_local"] = cfg.protect_local;
  j["session_key"] = cfg.session_key;
  jsonx::SetIfNotEmpty(j, "cli_token", cfg.cli_token);
  return jsonx::Dump(j);
}

httpserver::Response Refusal(const httpserver::Request& r, int status, std::string_view code,
                             std::string_view message) {
  httpserver::Response w;
  response::WriteError(w, status, code, message, r.request_id);
  return w;
}

// Session tokens: "v2", the expiry second, a random part and the MAC over
// the three. Tokens of the earlier form ("v1", without a random part) are
// refused: their holders log in again.
constexpr std::string_view kSessionTokenTag = "v2";
// The random part makes two tokens issued in the same second differ, so logging one of them out by
// its digest leaves the other alone.
constexpr size_t kSessionNonceBytes = 16;
constexpr size_t kSessionNonceChars = 22;  // base64url of 16 bytes

bool IsBase64URL(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The token's expiry when it is a session token signed under the key and
// hash, whether or not it has expired.
std::optional<int64_t> SignedExpiry(std::string_view token, std::string_view key,
                                    std::string_view hash) {
  // The four parts are tag, expiry, random part and MAC. None of them can hold a dot, so a
  // well-formed token splits into exactly four.
  auto parts = text::Split(token, ".");
  if (parts.size() != 4 || parts[0] != kSessionTokenTag) return std::nullopt;
  std::string_view digits = parts[1];
  // Eighteen digits stay below 10^18, and an int64_t reaches about 9.2 * 10^18, so a token cannot
  // carry an expiry that overflows.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t expiry = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expiry);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (parts[2].size() != kSessionNonceChars || !IsBase64URL(parts[2])) return std::nullopt;
  // The MAC is computed over the parts as they were received, so a changed expiry or random part
  // no longer matches the fourth one.
  std::string mac = webaccess::ComputeSessionMAC(
      fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]), key, hash);
  if (!ConstantTimeEqual(mac, parts[3])) return std::nullopt;
  return expiry;
}

// What is kept of a logged-out token: its SHA-256 as lower-case hex.
std::string TokenDigest(std::string_view token) {
  // The digest stands for the token in ended_sessions_ and in the store, so neither holds text
  // that would work as a cookie. An empty result marks a failure, and SessionLive and EndSession
  // test for it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return ident::HexEncode(std::span<const uint8_t>(digest, size));
}

nlohmann::ordered_json ViewJSON(const WebAccessManager::View& v) {
  nlohmann::ordered_json j;
  j["enabled"] = v.enabled;
  j["listen_addr"] = v.listen_addr;
  j["protect_local"] = v.protect_local;
  j["has_password"] = v.has_password;
  jsonx::SetIfNotEmpty(j, "active_listen_addr", v.active_listen_addr);
  jsonx::SetIfNotEmpty(j, "last_error", v.last_error);
  j["suggested_hosts"] = v.suggested_hosts;
  return j;
}

// Overwrites the text of a decoded body member and the raw body.
void WipeBody(Request& r, nlohmann::json& body, std::string_view member) {
  // The password sits both in the parsed value and in the raw body, so both are overwritten. The
  // const_cast is allowed because the object behind the const pointer is the caller's own
  // non-const body.
  if (const nlohmann::json* m = jsonx::Member(body, member); m != nullptr && m->is_string()) {
    auto& s = const_cast<nlohmann::json*>(m)->get_ref<std::string&>();
    Wipe(s);
  }
  Wipe(r.body);
}

void AuthStatus(const Server& s, Request& r, Response& w) {
  const auto& m = s.services().web_access;
  nlohmann::ordered_json body;
  // Without a manager this server has no login, so the client is told that it is already
  // authenticated.
  if (!m) {
    body["auth_required"] = false;
    body["authenticated"] = true;
    body["is_remote"] = false;
    body["has_password"] = false;
    return s.WriteJSON(r, w, 200, body);
  }
  bool desktop = IsTrustedDesktopRequest(r);
  // The login flags all come from this one call and so describe a single state of the
  // configuration, even while a settings change is running.
  const WebAccessManager::Access access = m->CheckAccess(r);
  body["auth_required"] = access.required;
  body["authenticated"] = access.authenticated;
  // The listener's marker counts by itself: a request that reaches the remote listener from this
  // machine, through a local proxy for instance, is still reported as remote.
  body["is_remote"] = IsRemoteListenerRequest(r) ||
                      (!desktop && !webaccess::IsLoopbackRemoteAddr(RemoteAddrOf(r)));
  body["has_password"] = access.has_password;
  s.WriteJSON(r, w, 200, body);
}

// The order matters: the limit is looked at before the body is read, the try is counted before the
// password is compared, and the count is cleared after a token was issued. A failure in between
// leaves the try counted.
void Login(const Server& s, Request& r, Response& w) {
  const auto& m = s.services().web_access;
  if (!m) return s.WriteUnavailable(r, w);
  std::string client = RemoteAddrOf(r);
  // This look counts nothing. It turns a blocked client away before its body is parsed; the
  // binding decision is made in BeginLoginAttempt.
  if (auto wait = m->CheckRateLimit(client)) {
    return s.WriteError(r, w, 429, "RATE_LIMITED",
                        fmt::format("尝试次数过多，请 {} 秒后重试", *wait));
  }
  auto body = s.DecodeJSON(r);
  if (!body) {
    Wipe(r.body);
    return s.WriteApplicationError(r, w, body.error());
  }
  std::string password;
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) { rd.String("password", password); });
  // The wipe comes before the result is looked at, so a body that failed to read does not keep its
  // password either.
  WipeBody(r, *body, "password");
  if (!read) {
    Wipe(password);
    return s.WriteApplicationError(r, w, read.error());
  }
  std::string hash = m->PasswordHash();
  // With no password set there is nothing to compare: the answer is ok, no cookie is issued and no
  // try is counted.
  if (hash.empty()) {
    Wipe(password);
    return s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"ok", true}});
  }
  // The attempt is counted before the (slow) comparison, so parallel
  // attempts cannot pass the check together.
  if (auto wait = m->BeginLoginAttempt(client)) {
    Wipe(password);
    return s.WriteError(r, w, 429, "RATE_LIMITED",
                        fmt::format("尝试次数过多，请 {} 秒后重试", *wait));
  }
  // A password is stored trimmed, so it is compared trimmed.
  bool match = webaccess::ComparePassword(hash, text::TrimSpace(password));
  Wipe(password);
  if (!match) {
    Wipe(hash);
    return s.WriteError(r, w, 401, "INVALID_PASSWORD", kMsgInvalidPassword);
  }
  // A password change that landed during the comparison has made this
  // password a wrong one: no session is signed under the new one.
  auto token = m->IssueSessionTokenUnder(hash);
  Wipe(hash);
  if (!token) {
    if (errs::Is(token.error(), ErrPasswordChanged())) {
      return s.WriteError(r, w, 401, "INVALID_PASSWORD", kMsgInvalidPassword);
    }
    return s.WriteApplicationError(r, w, errs::Wrap(token.error(), "issue session token"));
  }
  m->ClearLoginFailures(client);
  w.headers.emplace_back("Set-Cookie", SessionCookie(*token, kSessionLifetimeSeconds));
  Wipe(*token);
  s.RecordAudit(r, [](const audit::Recorder& a, const ctx::Context& c) { return a.Login(c); });
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Logout(const Server& s, Request& r, Response& w) {
  // The clearing cookie is set before anything is examined, so the browser drops its copy even
  // when the token is invalid or no manager exists.
  w.headers.emplace_back("Set-Cookie", SessionCookie("", 0));
  // Only a logout that ends a valid session is an event, once per session:
  // anyone who can reach the listener may call it, and the trail keeps a
  // fixed number of events.
  const auto& m = s.services().web_access;
  std::optional<std::string> token = FirstCookie(r, kSessionCookieName);
  // The end is stored even when the client goes away meanwhile.
  bool ends_session = m && token && m->EndSession(ctx::WithoutCancel(r.context), *token);
  if (token) Wipe(*token);
  if (ends_session) {
    s.RecordAudit(r, [](const audit::Recorder& a, const ctx::Context& c) { return a.Logout(c); });
  }
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"ok", true}});
}

// The route is registered for every method, so this handler chooses by method itself and makes its
// own 405 answer.
void WebAccessSettings(const Server& s, Request& r, Response& w) {
  const auto& m = s.services().web_access;
  if (!m) return s.WriteUnavailable(r, w);
  if (r.method == "GET") return s.WriteJSON(r, w, 200, ViewJSON(m->GetView()));
  if (r.method != "PUT") return s.WriteMethodNotAllowed(r, w, "GET, PUT");

  auto body = s.DecodeJSON(r);
  if (!body) {
    Wipe(r.body);
    return s.WriteApplicationError(r, w, body.error());
  }
  WebAccessManager::UpdateRequest update;
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    rd.Bool("enabled", update.enabled)
        .String("listen_addr", update.listen_addr)
        .Bool("protect_local", update.protect_local)
        .String("new_password", update.new_password)
        .Bool("clear_password", update.clear_password);
  });
  WipeBody(r, *body, "new_password");
  if (!read) {
    Wipe(update.new_password);
    return s.WriteApplicationError(r, w, read.error());
  }
  bool protect_local = update.protect_local;
  WebAccessManager::UpdateOutcome outcome;
  // The request is moved, and Update wipes the password in it. outcome is reset at the start and
  // filled only on success, so a failure leaves no hash here to wipe.
  auto failure = m->Update(r.context, std::move(update), IsRemoteListenerRequest(r), &outcome);
  if (failure) return s.WriteError(r, w, failure->status, failure->code, failure->message);

  // Keep the browser that made the change logged in, under the password
  // it stored: when a later change has replaced that one already, the
  // browser logs in again.
  if (!IsTrustedDesktopRequest(r) && !outcome.password_hash.empty() &&
      (outcome.password_changed || protect_local)) {
    // protect_local leads here even without a new password: a local browser that needed no login
    // so far would otherwise be shut out by the change it just made.
    if (auto token = m->IssueSessionTokenUnder(outcome.password_hash)) {
      w.headers.emplace_back("Set-Cookie", SessionCookie(*token, kSessionLifetimeSeconds));
      Wipe(*token);
    } else if (!errs::Is(token.error(), ErrPasswordChanged()) && s.services().logger) {
      // The settings are already stored at this point, so a signing failure is logged and the
      // change is still answered as done; the browser then has to log in.
      s.services().logger.Error("issue session token", {logging::ErrorAttr(token.error())});
    }
  }
  Wipe(outcome.password_hash);
  s.WriteJSON(r, w, 200, ViewJSON(m->GetView()));
}

}  // namespace detail_webaccess

namespace dw = detail_webaccess;

// Gate passes a request with this marker before any other test, and CheckAccess grants it without
// a login. The marker must therefore come from the code that receives desktop requests, not from
// anything a client sends.
void WithTrustedDesktopContext(httpserver::Request& r) {
  r.markers[std::string(kTrustedDesktopMarker)] = "true";
}

bool IsTrustedDesktopRequest(const httpserver::Request& r) {
  return dw::MarkerSet(r, kTrustedDesktopMarker);
}

bool IsRemoteListenerRequest(const httpserver::Request& r) {
  return dw::MarkerSet(r, kRemoteListenerMarker);
}

namespace webaccess {

// Splits at the last colon and leaves the port unchecked as text. ":18080" gives an empty host,
// "[::1]:80" gives "::1" and "80". host and port are written only when the result is true.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0;
  size_t k = 0;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hostport.size()) return false;  // missing port
    // The last colon must stand right behind the bracket: in "[::1]:80" the bracket is at index 4
    // and the colon at 5.
    if (end + 1 != i) return false;                // too many colons or missing port
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;
  }
  // j and k step past the one pair of brackets accepted above, so any further bracket is refused.
  // Without a leading bracket both are 0 and the whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return true;
}

// An empty address is not loopback, so a peer that cannot be identified has to log in once a
// password is set.
bool IsLoopbackRemoteAddr(std::string_view remote_addr) {
  std::string_view trimmed = text::TrimSpace(remote_addr);
  if (trimmed.empty()) return false;
  std::string host = dw::StripBrackets(dw::HostPart(trimmed));
  if (text::AsciiToLower(host) == "localhost") return true;
  return dw::IsLoopbackIP(host);
}

// A web page whose own name resolves to this machine would arrive with that name in Host.
// Accepting just a few fixed names and loopback addresses turns it away. The port plays no part,
// and an absent header passes.
bool IsAllowedLoopbackHost(std::string_view host_header) {
  std::string_view trimmed = text::TrimSpace(host_header);
  if (trimmed.empty()) return true;
  std::string host = text::AsciiToLower(dw::StripBrackets(dw::HostPart(trimmed)));
  if (host == "::1" || host == "127.0.0.1" || host == "localhost" || host == kDesktopWebViewHost ||
      host == kExampleHost) {
    return true;
  }
  return dw::IsLoopbackIP(host);
}

// An origin without a usable host is refused, and the desktop web view's host is accepted under
// any port. Otherwise host and port must agree with the Host header. No default port is filled in,
// so "localhost" and "localhost:80" differ.
bool IsSameOrigin(std::string_view origin, std::string_view host_header) {
  std::string origin_host = text::AsciiToLower(dw::OriginHost(origin));
  if (origin_host.empty()) return false;
  if (origin_host == kDesktopWebViewHost ||
      origin_host.starts_with(std::string(kDesktopWebViewHost) + ":")) {
    return true;
  }
  std::string host = text::AsciiToLower(text::TrimSpace(host_header));
  if (origin_host == host) return true;
  // Text that does not split counts as a host with an empty port, so "localhost" and "localhost:"
  // compare as equal.
  auto split = [](const std::string& s) {
    std::pair<std::string, std::string> hp;
    if (!SplitHostPort(s, &hp.first, &hp.second)) hp = {s, ""};
    return hp;
  };
  return split(origin_host) == split(host);
}

bool IsMutatingMethod(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

// The hub catalog path depends on its query: with a non-blank endpoint even a GET goes through the
// cross-site tests in Gate, without one it is treated as a plain read.
bool CheckedLikeWrite(const httpserver::Request& r) {
  if (IsMutatingMethod(r.method)) return true;
  return r.path == "/api/v1/hub/catalog" && !text::TrimSpace(Server::QueryValue(r, "endpoint")).empty();
}

// Paths outside the API and the auth routes stay open, because a user has to load the page and log
// in before a session can exist. "/api/v1/auth/login" is open, while "/api/v1/auth/../settings" is
// protected.
bool IsProtectedAPIPath(std::string_view path) {
  if (!path.starts_with("/api/v1/")) return false;
  if (!path.starts_with("/api/v1/auth/")) return true;
  // No auth route holds an escape or a dot segment; such a path stays
  // protected whatever a later stage makes of it.
  std::string_view rest = path.substr(std::string_view("/api/v1/auth/").size());
  return rest.find('%') != std::string_view::npos || rest.find("..") != std::string_view::npos ||
         rest.find('\\') != std::string_view::npos;
}

// The result is the message to show, or an empty string when the address is acceptable. An empty
// host counts as a wildcard.
std::string ValidateRemoteListenAddr(std::string_view address, std::string_view primary_listen) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, &host, &port)) {
    return "监听地址格式无效，请使用如 0.0.0.0:18080 或 100.64.0.1:18080 的格式";
  }
  int64_t port_number = 0;
  // The parse must reach the end of the text, so "80x" fails; a number too large for the type sets
  // ec, and "0" and "-1" fail the range test.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || port_number < 1 ||
      port_number > 65535) {
    return "端口号必须在 1~65535 之间";
  }
  if (!host.empty() && host != "0.0.0.0" && host != "::") {
    if (!netip::ParseAddr(dw::StripBrackets(host))) return fmt::format("监听 IP 地址无效：{}", host);
  }
  std::string_view primary = text::TrimSpace(primary_listen);
  std::string primary_host;
  std::string primary_port;
  // A wildcard host covers loopback as well, so on the primary listener's port it is refused like
  // loopback itself. Another specific address on that port passes here, and binding it then
  // decides.
  if (!primary.empty() && SplitHostPort(primary, &primary_host, &primary_port) &&
      primary_port == port) {
    if (host.empty() || host == "0.0.0.0" || host == "::" || host == "127.0.0.1" || host == "::1") {
      return fmt::format("端口 {} 与本地默认端口冲突，请更换其他端口（如 18080）", port);
    }
  }
  return "";
}

// The cause is recognised by the operating system's error text, lower-cased first. Address in use
// has two wordings because systems differ, and an unrecognised cause is shown in full.
std::string FriendlyListenError(std::string_view address, const errs::Error& err) {
  std::string cause = err.Message();
  std::string lower = text::AsciiToLower(cause);
  if (lower.find("address already in use") != std::string::npos ||
      lower.find("only one usage of each socket address") != std::string::npos) {
    return fmt::format("监听地址 {} 已被占用，请更换端口", address);
  }
  if (lower.find("permission denied") != std::string::npos) {
    return fmt::format("无权限绑定监听地址 {}（请使用 1024 以上端口）", address);
  }
  if (lower.find("cannot assign requested address") != std::string::npos) {
    return fmt::format("本机不存在 IP 地址 {}，请检查网卡配置", address);
  }
  return fmt::format("启动远程监听 {} 失败：{}", address, cause);
}

std::vector<std::string> DiscoverSuggestedBindHosts() {
  // The wildcard goes in first, so a caller gets at least one suggestion even when the interfaces
  // cannot be listed.
  std::vector<std::string> out = {"0.0.0.0"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::vector<std::string> cgnat;
  std::vector<std::string> private_group;
  std::vector<netip::Addr> seen;
  auto cgnat_prefix = netip::ParsePrefix("100.64.0.0/10");
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs can report an interface that has no address, so the pointer is tested before the
    // family is read.
    if (it->ifa_addr == nullptr) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    netip::Addr addr;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      addr = netip::Addr::From4(b);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      addr = netip::Addr::From16(b);
      // An IPv6 address is kept only when it wraps an IPv4 one, which Unmap then extracts; other
      // IPv6 addresses are not suggested.
      if (!addr.Is4In6()) continue;
      addr = addr.Unmap();
    } else {
      continue;
    }
    if (addr.IsLoopback() || addr.IsLinkLocalUnicast()) continue;
    // One address can show up more than once, for example plain and wrapped in IPv6. Comparing
    // after Unmap catches both.
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) continue;
    seen.push_back(addr);
    if (cgnat_prefix && cgnat_prefix->Contains(addr)) {
      cgnat.push_back(addr.String());
    } else if (addr.IsPrivate()) {
      private_group.push_back(addr.String());
    }
  }
  freeifaddrs(list);
  out.insert(out.end(), cgnat.begin(), cgnat.end());
  out.insert(out.end(), private_group.begin(), private_group.end());
  return out;
}

std::string ComputeSessionMAC(std::string_view head, std::string_view session_key,
                              std::string_view password_hash) {
  std::string key;
  // With the password hash in the key, a new password makes every earlier token fail without a
  // list of them; a new session key does the same. Reserving the full length keeps the string from
  // moving while it grows, which would leave an unwiped copy behind.
  key.reserve(session_key.size() + 1 + password_hash.size());
  key.append(session_key).append(":").append(password_hash);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(head.data()), head.size(), mac, &mac_len);
  dw::Wipe(key);
  if (ok == nullptr) return "";
  return dw::Base64URL(mac, mac_len);
}

// bcrypt uses no more than 72 bytes of a password, and crypt_r stops at a NUL, so either would
// make different passwords hash alike. Both are validation errors, which Update answers with 400;
// the other failures lead to 500.
errs::Result<std::string> HashPassword(std::string_view password, ident::Random& random) {
  if (password.size() > kMaxPasswordBytes) {
    return errs::Fail(apperror::New(apperror::kValidation, std::string(dw::kMsgPasswordTooLong)));
  }
  if (password.find('\0') != std::string_view::npos) {
    return errs::Fail(apperror::New(apperror::kValidation, std::string(dw::kMsgPasswordNul)));
  }
  uint8_t salt_bytes[16];
  if (auto st = random.Fill(salt_bytes); !st) return errs::Fail(errs::Wrap(st.error(), "bcrypt salt"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(salt_bytes),
                       sizeof(salt_bytes), setting, sizeof(setting)) == nullptr) {
    return errs::Fail(errs::New("bcrypt salt: crypt_gensalt_rn failed"));
  }
  OPENSSL_cleanse(salt_bytes, sizeof(salt_bytes));
  std::string hash = dw::Crypt(password, setting);
  // Crypt gives an empty string on failure, which this layout test turns into an error before
  // anything can be stored.
  if (!dw::IsBcryptHash(hash)) return errs::Fail(errs::New("bcrypt hash: crypt_r failed"));
  return hash;
}

// A bcrypt hash carries its prefix, cost and salt, so it serves as the setting: the right password
// hashed under it gives the same 60 characters again. The limits are those of HashPassword, since
// a password beyond them cannot have been stored.
bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!dw::IsBcryptHash(hash)) return false;
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string setting(hash);
  std::string computed = dw::Crypt(password, setting.c_str());
  bool equal = dw::ConstantTimeEqual(computed, hash);
  dw::Wipe(computed);
  return equal;
}

}  // namespace webaccess

// LoadOrInit runs before the pointer is handed out, so no other thread can meet a manager that has
// no configuration yet.
std::shared_ptr<WebAccessManager> WebAccessManager::New(std::shared_ptr<database::DB> db,
                                                        logging::Logger logger,
                                                        WebAccessOptions options) {
  std::shared_ptr<WebAccessManager> m(
      new WebAccessManager(std::move(db), std::move(logger), std::move(options)));
  m->LoadOrInit();
  return m;
}

WebAccessManager::WebAccessManager(std::shared_ptr<database::DB> db, logging::Logger logger,
                                   WebAccessOptions options)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      clock_(std::move(options.clock)),
      random_(std::move(options.random)),
      server_options_(std::move(options.server_options)),
      on_session_check_(std::move(options.on_session_check)),
      max_ended_sessions_(options.max_ended_sessions > 0 ? options.max_ended_sessions
                                                         : dw::kMaxEndedSessions) {
  // An absent clock or random source gets the system one. Later code uses both pointers without a
  // null test.
  if (!clock_) clock_ = std::make_shared<timeutil::SystemClock>();
  if (!random_) random_ = std::make_shared<ident::SecureRandom>();
  // This assignment replaces any markers the caller's options held.
  server_options_.markers = {{std::string(kRemoteListenerMarker), "true"}};
  if (db_) {
    if (auto store = repository::NewEndedSessionStore(db_)) ended_store_.emplace(*store);
  }
}

// The listener is stopped in the foreground and then every helper is joined. Destroying a
// std::thread that is still joinable would terminate the process.
WebAccessManager::~WebAccessManager() {
  StopRemoteListener(/*in_background=*/false);
  JoinFinishedRetirements(/*all=*/true);
}

// Each byte becomes two characters, so 32 bytes give a 64-character key. An empty result means
// that the random source failed; SignedLocked accepts no token while the session key is empty.
std::string WebAccessManager::RandomHex(size_t bytes) const {
  std::vector<uint8_t> buf(bytes);
  if (!random_->Fill(buf)) return "";
  std::string hex = ident::HexEncode(buf);
  OPENSSL_cleanse(buf.data(), buf.size());
  return hex;
}

void WebAccessManager::LoadOrInit() {
  WebAccessConfig cfg;
  if (db_) {
    std::string document;
    auto read = db_->QueryRow(ctx::Context::Background(),
                              "SELECT value FROM application_metadata WHERE key = ?",
                              {dw::kConfigKey})
                    .Scan(&document);
    if (read && !text::TrimSpace(document).empty()) dw::ReadConfig(document, &cfg);
    dw::Wipe(document);
  }
  // Each missing member is filled in separately: a document with a session key but no command-line
  // token keeps its key, and its sessions stay valid.
  if (text::TrimSpace(cfg.listen_addr).empty()) cfg.listen_addr = std::string(kDefaultRemoteListen);
  bool made = false;
  if (text::TrimSpace(cfg.session_key).empty()) {
    cfg.session_key = RandomHex(32);
    made = made || !cfg.session_key.empty();
  }
  if (text::TrimSpace(cfg.cli_token).empty()) {
    std::string hex = RandomHex(24);
    cfg.cli_token = hex.empty() ? std::string() : std::string(dw::kCLITokenPrefix) + hex;
    made = made || !cfg.cli_token.empty();
  }
  {
    std::unique_lock lock(mu_);
    // A write happens only when a secret was made here. Its failure is let pass, and the new
    // values then serve this process from memory.
    if (made) (void)PersistLocked(ctx::Context::Background(), cfg);
    cfg_ = std::move(cfg);
  }
  // This runs after mu_ was released, because it may call EndEverySession, which locks mu_ itself.
  LoadEndedSessions();
}

void WebAccessManager::LoadEndedSessions() {
  if (!ended_store_) return;
  const ctx::Context c = ctx::Context::Background();
  timeutil::Time now = clock_->Now();
  if (auto pruned = ended_store_->Prune(c, now); !pruned && logger_) {
    logger_.Warn("prune ended sessions failed", {logging::ErrorAttr(pruned.error())});
  }
  auto live = ended_store_->ListLive(c, now);
  if (!live) {
    if (logger_) logger_.Error("load ended sessions failed", {logging::ErrorAttr(live.error())});
    return;
  }
  // More than the bound allows (a smaller bound than before): leaving any
  // out would let its token in again, so every session ends instead.
  if (live->size() > max_ended_sessions_) {
    std::lock_guard ending(end_mu_);
    // When the key cannot be rotated, the code goes on and loads the whole list, past the bound,
    // rather than let an ended token back in.
    if (EndEverySession(c, live->size())) return;
  }
  std::lock_guard lock(ended_mu_);
  for (const auto& ended : *live) {
    ended_sessions_.insert_or_assign(ended.token_digest, dw::UnixSeconds(ended.expires_at));
  }
}

// The caller holds mu_ exclusively, in the same hold that installs a new key or hash. Raising the
// generation also rejects a token whose signature was checked just before, as SessionLive compares
// it with the number SignedLocked noted.
void WebAccessManager::EndSessionsLocked() {
  std::lock_guard lock(ended_mu_);
  ended_sessions_.clear();
  ++session_generation_;
}

// Called after the key or the hash changed. Rows that stay behind belong to tokens whose signature
// no longer matches, so a failure is just logged.
void WebAccessManager::ClearStoredEndedSessions(const ctx::Context& c) {
  if (!ended_store_) return;
  if (auto st = ended_store_->Clear(c); !st && logger_) {
    logger_.Warn("clear ended sessions failed", {logging::ErrorAttr(st.error())});
  }
}

// The caller holds end_mu_. A false result means that neither the stored nor the installed key has
// changed, so existing sessions go on. ended is used for the log alone.
bool WebAccessManager::EndEverySession(const ctx::Context& c, size_t ended) {
  std::string key = RandomHex(32);
  if (key.empty()) {
    if (logger_) logger_.Error("rotate session key failed", {{"reason", "random source failed"}});
    return false;
  }
  {
    std::unique_lock lock(mu_);
    WebAccessConfig next = cfg_;
    next.session_key = std::move(key);
    // The store is written before memory is changed, so after a failed write both still have the
    // old key.
    auto stored = PersistLocked(c, next);
    if (!stored) {
      lock.unlock();
      dw::Wipe(next.session_key);
      if (logger_) logger_.Error("rotate session key failed", {logging::ErrorAttr(stored.error())});
      return false;
    }
    // Signed under the old key, the ended tokens are refused without them:
    // they are forgotten in the step that installs the new key.
    std::swap(cfg_.session_key, next.session_key);
    EndSessionsLocked();
    // After the swap next holds the old key, and that is what gets wiped.
    dw::Wipe(next.session_key);
  }
  ClearStoredEndedSessions(c);
  if (logger_) {
    logger_.Warn("ended-session store full: session key rotated, every login session ended",
                 {{"ended_sessions", static_cast<int64_t>(ended)},
                  {"max_ended_sessions", static_cast<int64_t>(max_ended_sessions_)}});
  }
  return true;
}

// The caller holds mu_. Without a database this succeeds and the configuration lives in memory
// alone. The statement inserts the row the first time and replaces it afterwards.
errs::Status WebAccessManager::PersistLocked(const ctx::Context& c, const WebAccessConfig& cfg) {
  if (!db_) return {};
  std::string document = dw::EncodeConfig(cfg);
  auto stored = db_->Exec(c,
                          "INSERT INTO application_metadata (key, value, updated_at) VALUES (?, ?, ?) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                          "updated_at = excluded.updated_at",
                          {dw::kConfigKey, document, timeutil::FormatRFC3339(clock_->Now())});
  dw::Wipe(document);
  if (!stored) return errs::Fail(errs::Wrap(stored.error(), "store web access config"));
  return {};
}

WebAccessConfig WebAccessManager::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

bool WebAccessManager::HasPassword() const {
  std::shared_lock lock(mu_);
  return !cfg_.password_hash.empty();
}

std::string WebAccessManager::PasswordHash() const {
  std::shared_lock lock(mu_);
  return cfg_.password_hash;
}

std::string WebAccessManager::LocalCLIToken() const {
  std::shared_lock lock(mu_);
  return cfg_.cli_token;
}

// This is the rule CheckAccess applies for its required flag, and the two must be changed
// together. The remote listener asks for a login even when no password is set; no session can be
// valid then, because SignedLocked refuses an empty hash.
bool WebAccessManager::RequiresAuth(const httpserver::Request& r) const {
  if (IsTrustedDesktopRequest(r)) return false;
  if (IsRemoteListenerRequest(r)) return true;
  bool loopback = webaccess::IsLoopbackRemoteAddr(dw::RemoteAddrOf(r));
  std::shared_lock lock(mu_);
  return !cfg_.password_hash.empty() && (!loopback || cfg_.protect_local);
}

bool WebAccessManager::IsAuthenticated(const httpserver::Request& r) const {
  return CheckAccess(r).authenticated;
}

// Tries the cheapest grounds first: no login needed, then the command-line token, then the session
// cookie. Any return before a match leaves authenticated at its default.
WebAccessManager::Access WebAccessManager::CheckAccess(const httpserver::Request& r) const {
  Access access;
  const bool desktop = IsTrustedDesktopRequest(r);
  const bool remote = IsRemoteListenerRequest(r);
  const bool loopback = !desktop && webaccess::IsLoopbackRemoteAddr(dw::RemoteAddrOf(r));
  std::optional<std::string> cookie;
  std::optional<Signed> sig;
  {
    // Whether a login is needed, the command-line token and the session's
    // signature are all read from one state of the configuration.
    std::shared_lock lock(mu_);
    access.has_password = !cfg_.password_hash.empty();
    access.required =
        !desktop && (remote || (access.has_password && (!loopback || cfg_.protect_local)));
    if (!access.required) {
      access.authenticated = true;
      return access;
    }
    // The command-line token is honoured only for loopback requests that did not come through the
    // remote listener; there it has no effect, even from this machine.
    if (!remote && loopback && !cfg_.cli_token.empty()) {
      std::string header(text::TrimSpace(r.Header(kCLITokenHeader)));
      // The older header is read just when the current one is blank. A wrong value in the current
      // header is not made good by a right one in the older.
      if (header.empty()) header = std::string(text::TrimSpace(r.Header(kLegacyCLITokenHeader)));
      if (!header.empty() && dw::ConstantTimeEqual(header, cfg_.cli_token)) {
        access.authenticated = true;
        return access;
      }
    }
    cookie = dw::FirstCookie(r, kSessionCookieName);
    if (!cookie || text::TrimSpace(*cookie).empty()) return access;
    sig = SignedLocked(*cookie);
  }
  if (!sig) return access;
  // The hook runs between the two halves of the check with no lock held, so it may call methods
  // that lock, such as EndSession.
  if (on_session_check_) on_session_check_();
  access.authenticated = SessionLive(*cookie, *sig);
  return access;
}

errs::Result<std::string> WebAccessManager::IssueSessionToken() const {
  return SignSession(std::nullopt);
}

errs::Result<std::string> WebAccessManager::IssueSessionTokenUnder(
    std::string_view password_hash) const {
  return SignSession(password_hash);
}

errs::Result<std::string> WebAccessManager::SignSession(
    std::optional<std::string_view> expected_hash) const {
  std::array<uint8_t, dw::kSessionNonceBytes> nonce{};
  if (auto st = random_->Fill(nonce); !st) {
    return errs::Fail(errs::Wrap(st.error(), "session token random part"));
  }
  int64_t expiry = dw::UnixSeconds(clock_->Now()) + kSessionLifetimeSeconds;
  // Everything that is signed is put together before the lock is taken, so mu_ is held just for
  // the comparison and the MAC.
  std::string head = fmt::format("{}.{}.{}", dw::kSessionTokenTag, expiry,
                                 dw::Base64URL(nonce.data(), nonce.size()));
  OPENSSL_cleanse(nonce.data(), nonce.size());
  std::shared_lock lock(mu_);
  // The comparison and the signing share one hold of mu_, so the hash cannot change between them.
  if (expected_hash && !dw::ConstantTimeEqual(*expected_hash, cfg_.password_hash)) {
    return errs::Fail(ErrPasswordChanged());
  }
  return head + "." + webaccess::ComputeSessionMAC(head, cfg_.session_key, cfg_.password_hash);
}

// The caller holds mu_. An empty key or hash validates nothing, so clearing the password ends
// every session. The generation is written with both mu_ and ended_mu_ held, so it may be read
// under either: here it matches the key and hash in use.
std::optional<WebAccessManager::Signed> WebAccessManager::SignedLocked(
    std::string_view token) const {
  if (cfg_.session_key.empty() || cfg_.password_hash.empty()) return std::nullopt;
  std::optional<int64_t> expiry = dw::SignedExpiry(token, cfg_.session_key, cfg_.password_hash);
  if (!expiry) return std::nullopt;
  return Signed{*expiry, session_generation_};
}

// The second half of a session check, called without mu_. The expiry second itself still counts: a
// token that expires at 1000 is live at 1000 and over at 1001.
bool WebAccessManager::SessionLive(std::string_view token, const Signed& sig) const {
  // A token whose digest cannot be made counts as ended.
  std::string digest = dw::TokenDigest(token);
  if (digest.empty()) return false;
  std::shared_lock lock(ended_mu_);
  // The time is read under the hold: a logout that dropped this token's
  // entry as expired did so at an earlier time, when it had expired.
  if (sig.expiry < dw::UnixSeconds(clock_->Now())) return false;
  // A change that ended every session since the signature was checked
  // (a new session key or password hash) also forgot the ended ones: the
  // set no longer speaks for this token, which that change ended anyway.
  return sig.generation == session_generation_ && !ended_sessions_.contains(digest);
}

// This looks at signature and time but not at logouts; EndSession, its caller, searches
// ended_sessions_ itself.
std::optional<int64_t> WebAccessManager::SessionExpiry(std::string_view token) const {
  std::optional<Signed> sig;
  {
    std::shared_lock lock(mu_);
    sig = SignedLocked(token);
  }
  if (!sig || sig->expiry < dw::UnixSeconds(clock_->Now())) return std::nullopt;
  return sig->expiry;
}

// Takes the same two steps as the cookie part of CheckAccess: the signature under mu_, then the
// logout list under ended_mu_, never holding both.
bool WebAccessManager::VerifySessionToken(std::string_view token) const {
  std::optional<Signed> sig;
  {
    std::shared_lock lock(mu_);
    sig = SignedLocked(token);
  }
  if (!sig) return false;
  if (on_session_check_) on_session_check_();
  return SessionLive(token, *sig);
}

// A true result means that this call ended the session, so a second logout with the same token
// gives false. end_mu_ is held throughout, which keeps changes to memory and store in the same
// order.
bool WebAccessManager::EndSession(const ctx::Context& c, std::string_view token) {
  std::lock_guard ending(end_mu_);
  std::optional<int64_t> expiry = SessionExpiry(token);
  if (!expiry) return false;
  std::string digest = dw::TokenDigest(token);
  if (digest.empty()) return false;
  timeutil::Time now = clock_->Now();
  int64_t now_seconds = dw::UnixSeconds(now);
  size_t full = 0;
  {
    std::lock_guard lock(ended_mu_);
    if (ended_sessions_.contains(digest)) return false;
    // Expired entries leave before the size is tested, so they do not use up the bound. An entry
    // that expires in this very second stays, matching the test in SessionLive.
    std::erase_if(ended_sessions_, [now_seconds](const auto& entry) { return entry.second < now_seconds; });
    if (ended_sessions_.size() < max_ended_sessions_) {
      ended_sessions_.emplace(digest, *expiry);
    } else {
      // The rotation has to wait until ended_mu_ is released, because EndSessionsLocked takes it
      // again. The bound is at least 1, so full is above 0 exactly when there was no room.
      full = ended_sessions_.size();
    }
  }
  // Every one kept has yet to expire: dropping one would let its token in
  // again.
  if (full > 0) return EndEverySession(c, full + 1);
  // Memory and store hold the same sessions (changes run one at a time),
  // so the store, bounded alike, drops only expired ones.
  if (ended_store_) {
    // Adding the seconds to the epoch reverses UnixSeconds, so LoadEndedSessions gets the same
    // expiry back.
    repository::EndedSession ended{digest, timeutil::Time{} + std::chrono::seconds(*expiry)};
    if (auto added = ended_store_->Add(c, ended, now, max_ended_sessions_); !added && logger_) {
      logger_.Error("store ended session failed", {logging::ErrorAttr(added.error())});
    }
  }
  return true;
}

size_t WebAccessManager::EndedSessions() const {
  std::shared_lock lock(ended_mu_);
  return ended_sessions_.size();
}

// This counts nothing and removes nothing. An entry whose window has passed is ignored here and
// dropped by the next BeginLoginAttempt.
std::optional<int64_t> WebAccessManager::CheckRateLimit(std::string_view remote_addr) const {
  std::string client = dw::LoginClientKey(remote_addr);
  timeutil::Time now = clock_->Now();
  std::lock_guard lock(rate_mu_);
  auto it = rate_state_.find(client);
  if (it == rate_state_.end() || now > it->second.reset_at ||
      it->second.failures < dw::kMaxLoginFailures) {
    return std::nullopt;
  }
  // The cast drops the fraction and the added 1 makes up for it: 59.4 seconds left give 60, and
  // the wait shown is at least 1.
  return std::chrono::duration_cast<std::chrono::seconds>(it->second.reset_at - now).count() + 1;
}

std::optional<int64_t> WebAccessManager::BeginLoginAttempt(std::string_view remote_addr) {
  std::string client = dw::LoginClientKey(remote_addr);
  timeutil::Time now = clock_->Now();
  std::lock_guard lock(rate_mu_);
  // rate_state_ finds an entry by client and rate_by_reset_ orders the same entries by the end of
  // their window, so both must change together. The map goes first, because its key is read from
  // the set element that the second erase destroys.
  auto drop = [this](std::set<std::pair<timeutil::Time, std::string>>::iterator at) {
    rate_state_.erase(at->second);
    rate_by_reset_.erase(at);
  };
  // Entries whose window has passed go.
  while (!rate_by_reset_.empty() && now > rate_by_reset_.begin()->first) drop(rate_by_reset_.begin());
  auto it = rate_state_.find(client);
  if (it == rate_state_.end()) {
    // At the cap the entry whose window ends first makes room.
    while (!rate_by_reset_.empty() && rate_state_.size() >= kMaxLoginClients) {
      drop(rate_by_reset_.begin());
    }
    // The end is fixed at the first try, so raising the count later needs no change in
    // rate_by_reset_.
    timeutil::Time reset_at = now + dw::kLoginWindow;
    rate_state_.emplace(client, LoginRateEntry{1, reset_at});
    rate_by_reset_.emplace(reset_at, std::move(client));
    return std::nullopt;
  }
  // A refused try is not counted and does not lengthen the wait.
  if (it->second.failures >= dw::kMaxLoginFailures) {
    return std::chrono::duration_cast<std::chrono::seconds>(it->second.reset_at - now).count() + 1;
  }
  ++it->second.failures;
  return std::nullopt;
}

size_t WebAccessManager::LoginFailureClients() const {
  std::lock_guard lock(rate_mu_);
  return rate_state_.size();
}

void WebAccessManager::ClearLoginFailures(std::string_view remote_addr) {
  std::string client = dw::LoginClientKey(remote_addr);
  std::lock_guard lock(rate_mu_);
  if (auto it = rate_state_.find(client); it != rate_state_.end()) {
    // The set entry goes first, as its key is built from the map entry that the next erase
    // removes.
    rate_by_reset_.erase({it->second.reset_at, it->first});
    rate_state_.erase(it);
  }
}

// nullopt lets the request through, and a response stops it there. Desktop requests skip every
// test; others must pass Host, then origin for writes, then login for protected paths.
std::optional<httpserver::Response> WebAccessManager::Gate(const httpserver::Request& r) const {
  if (IsTrustedDesktopRequest(r)) return std::nullopt;
  std::string host = dw::HostOf(r);
  // Host is tested for loopback connections outside the remote listener. Remote users reach this
  // machine under names and addresses that a fixed list could not cover.
  if (!IsRemoteListenerRequest(r) && webaccess::IsLoopbackRemoteAddr(dw::RemoteAddrOf(r)) &&
      !webaccess::IsAllowedLoopbackHost(host)) {
    return dw::Refusal(r, 403, "INVALID_HOST", dw::kMsgInvalidHost);
  }
  if (webaccess::CheckedLikeWrite(r)) {
    // Browsers set Sec-Fetch-Site themselves and page scripts cannot change it. A client that
    // sends neither this header nor Origin, such as a command-line tool, passes both tests.
    if (text::EqualFold(text::TrimSpace(r.Header("Sec-Fetch-Site")), "cross-site")) {
      return dw::Refusal(r, 403, "CSRF_BLOCKED", dw::kMsgCrossSite);
    }
    std::string origin(text::TrimSpace(r.Header("Origin")));
    if (!origin.empty() && !webaccess::IsSameOrigin(origin, host)) {
      return dw::Refusal(r, 403, "CSRF_BLOCKED", dw::kMsgCrossOrigin);
    }
  }
  if (webaccess::IsProtectedAPIPath(r.path) && !CheckAccess(r).authenticated) {
    return dw::Refusal(r, 401, "AUTH_REQUIRED", dw::kMsgAuthRequired);
  }
  return std::nullopt;
}

WebAccessManager::View WebAccessManager::GetView() const {
  View v;
  {
    std::shared_lock lock(mu_);
    v.enabled = cfg_.enabled;
    v.listen_addr = cfg_.listen_addr;
    v.protect_local = cfg_.protect_local;
    v.has_password = !cfg_.password_hash.empty();
    v.active_listen_addr = active_addr_;
    v.last_error = last_error_;
  }
  // The interfaces are listed after mu_ is released, so the system call does not hold up
  // configuration changes.
  v.suggested_hosts = webaccess::DiscoverSuggestedBindHosts();
  return v;
}

// The steps are: wait for a turn, validate, hash the password, start the new listener, store and
// install the configuration, and stop the listener if remote access was turned off. nullopt means
// success.
std::optional<WebAccessManager::UpdateFailure> WebAccessManager::Update(
    const ctx::Context& c, UpdateRequest request, bool from_remote, UpdateOutcome* outcome) {
  *outcome = UpdateOutcome{};
  std::string new_password(text::TrimSpace(request.new_password));
  dw::Wipe(request.new_password);
  // Every failure below returns through this lambda, so the trimmed copy of the password is wiped
  // on each of those ways out.
  auto fail = [&](int status, std::string_view code, std::string_view message) {
    dw::Wipe(new_password);
    return UpdateFailure{status, std::string(code), std::string(message)};
  };

  // One change at a time, each from the state the one before left.
  std::unique_lock turn(update_mu_);
  // A false result means that the wait ended without a turn. updating_ belongs to another change
  // then, so EndTurn must not exist yet.
  if (!c.WaitUntil(turn, update_cv_, std::nullopt, [this] { return !updating_; })) {
    return fail(503, "SERVICE_UNAVAILABLE", "service is not ready");
  }
  updating_ = true;
  // The turn is held by updating_ and not by the mutex, so other callers can wait on the condition
  // variable while this change hashes and moves the listener.
  turn.unlock();
  // Gives the turn back on every way out. The waiters are notified after the lock is released, so
  // a woken one need not block on it at once.
  struct EndTurn {
    WebAccessManager* m;
    ~EndTurn() {
      {
        std::lock_guard lock(m->update_mu_);
        m->updating_ = false;
      }
      m->update_cv_.notify_all();
    }
  } end_turn{this};

  std::string listen(text::TrimSpace(request.listen_addr));
  if (listen.empty()) listen = std::string(kDefaultRemoteListen);
  std::string primary;
  bool was_enabled = false;
  std::string was_listen;
  std::string running;  // the address the remote listener was started on
  // The members this change sets. The rest (the session key and the
  // command-line token) is taken as it is when the change is stored.
  struct {
    bool enabled;
    std::string listen_addr;
    bool protect_local;
    std::string password_hash;
  } next{request.enabled, listen, request.protect_local, ""};
  {
    std::shared_lock lock(mu_);
    primary = primary_listen_;
    was_enabled = cfg_.enabled;
    was_listen = cfg_.listen_addr;
    // With clear_password the hash starts out empty, and a new password in the same request still
    // fills it below.
    if (!request.clear_password) next.password_hash = cfg_.password_hash;
    if (remote_) running = remote_listen_;
  }
  if (std::string invalid = webaccess::ValidateRemoteListenAddr(listen, primary); !invalid.empty()) {
    return fail(400, "VALIDATION_ERROR", invalid);
  }

  if (!new_password.empty()) {
    if (new_password.size() < kMinPasswordBytes) {
      return fail(400, "VALIDATION_ERROR", dw::kMsgPasswordTooShort);
    }
    auto hash = webaccess::HashPassword(new_password, *random_);
    if (!hash) {
      if (apperror::KindOf(hash.error()) == apperror::kValidation) {
        const auto* kinded = errs::As<apperror::Error>(hash.error());
        return fail(400, "VALIDATION_ERROR",
                    kinded != nullptr ? kinded->cause().Message() : hash.error().Message());
      }
      if (logger_) logger_.Error("hash access password", {logging::ErrorAttr(hash.error())});
      return fail(500, "INTERNAL_ERROR", dw::kMsgHashFailed);
    }
    next.password_hash = std::move(*hash);
  }
  // This is noted before the wipe, because new_password is what tells whether a password was
  // given.
  bool new_hash = !new_password.empty();
  dw::Wipe(new_password);

  // The test uses the resulting hash: enabling together with a first password works, while
  // enabling together with clear_password and no new password is refused.
  if (next.enabled && next.password_hash.empty()) {
    return fail(400, "VALIDATION_ERROR", dw::kMsgEnableNeedsPassword);
  }
  if (next.protect_local && next.password_hash.empty()) {
    return fail(400, "VALIDATION_ERROR", dw::kMsgProtectNeedsPassword);
  }

  // The change begins here. A caller that went away while it waited for
  // its turn or while its password was hashed leaves everything as it
  // was; from here on the change is made whole (or, when it fails, not at
  // all) whatever its caller does, as a listener moved halfway and then
  // put back would disturb every remote user for nothing.
  if (c.Done()) return fail(503, "SERVICE_UNAVAILABLE", "service is not ready");
  auto [work, work_done] = ctx::Detached(c);

  // The new listener runs before anything is stored: a change whose
  // listener cannot start leaves the previous one serving and stores
  // nothing, so remote users are never locked out by a failed change.
  bool restart =
      next.enabled && !(was_enabled && was_listen == next.listen_addr && !running.empty());
  // No restart happens when remote access was on, the address is unchanged and a listener runs. A
  // mere password change thus leaves open connections alone.
  if (restart) {
    if (auto st = StartRemoteListener(next.listen_addr, from_remote); !st) {
      std::string message = st.error().Message();
      // The failed start had already stopped the previous listener, so that one is started again
      // on its old address.
      RestoreRemoteListener(running, from_remote);
      {
        std::unique_lock lock(mu_);
        // A successful restore clears last_error_, so the message of the failed change is set
        // after it.
        last_error_ = message;
      }
      return fail(409, "LISTEN_FAILED", message);
    }
  }

  {
    // A logout between the new hash and forgetting the ended sessions
    // would be forgotten with them.
    std::lock_guard ending(end_mu_);
    bool password_replaced = false;
    {
      std::unique_lock lock(mu_);
      // The change on top of the configuration as it is now: a full
      // ended-session store may have rotated the session key since the
      // change began, and storing the key as it was then would bring
      // every session that rotation ended back.
      WebAccessConfig installed = cfg_;
      installed.enabled = next.enabled;
      installed.listen_addr = next.listen_addr;
      installed.protect_local = next.protect_local;
      installed.password_hash = next.password_hash;
      if (auto st = PersistLocked(work, installed); !st) {
        // The lock has to go before RestoreRemoteListener, which takes mu_ itself.
        lock.unlock();
        dw::Wipe(installed.session_key);
        dw::Wipe(installed.cli_token);
        if (logger_) logger_.Error("store web access config failed", {logging::ErrorAttr(st.error())});
        if (restart) RestoreRemoteListener(running, from_remote);
        return fail(500, "INTERNAL_ERROR", dw::kMsgSaveFailed);
      }
      // The hashes are compared, not the passwords. Every hash gets a random salt, so setting the
      // same password again also ends all sessions.
      password_replaced = installed.password_hash != cfg_.password_hash;
      std::swap(cfg_, installed);
      // Tokens are signed under the password hash: a new (or no) password
      // has ended every session, so the ended ones need not be kept any
      // more. They are forgotten in the step that installs the hash.
      if (password_replaced) EndSessionsLocked();
      dw::Wipe(installed.session_key);
      dw::Wipe(installed.cli_token);
    }
    if (password_replaced) ClearStoredEndedSessions(work);
  }

  if (!next.enabled) {
    // The listener stops after the disabled setting was stored, so a failed store leaves it
    // serving.
    StopRemoteListener(from_remote);
    std::unique_lock lock(mu_);
    last_error_.clear();
  }
  outcome->password_changed = new_hash;
  // The caller gets the hash this change installed, so it can ask for a token under exactly that
  // one.
  outcome->password_hash = std::move(next.password_hash);
  return std::nullopt;
}

// An empty address means that no listener ran before the change, so putting things back means
// stopping whatever the change started.
void WebAccessManager::RestoreRemoteListener(const std::string& address, bool from_remote) {
  if (address.empty()) return StopRemoteListener(from_remote);
  if (auto st = StartRemoteListener(address, from_remote); !st && logger_) {
    logger_.Warn("restart remote WebUI listener failed",
                 {{"listen", address}, logging::ErrorAttr(st.error())});
  }
}

// Also allows serving again after StopRemoteWebServer. A failed start is logged here, and
// StartRemoteListener keeps its message for GetView.
void WebAccessManager::ConfigureRemoteWebServer(std::string_view primary_listen,
                                                RemoteHandlerBuilder builder) {
  WebAccessConfig cfg;
  {
    std::unique_lock lock(mu_);
    primary_listen_ = std::string(text::TrimSpace(primary_listen));
    remote_builder_ = std::move(builder);
    remote_stopped_ = false;
    cfg = cfg_;
  }
  if (!cfg.enabled || cfg.password_hash.empty()) return;
  if (auto st = StartRemoteListener(cfg.listen_addr, /*from_remote=*/false); !st && logger_) {
    logger_.Warn("start remote WebUI listener failed",
                 {{"listen", cfg.listen_addr}, logging::ErrorAttr(st.error())});
  }
}

int WebAccessManager::RemoteListenerHandle() {
  std::shared_lock lock(mu_);
  return remote_ ? remote_->server->NativeListenerHandle() : -1;
}

// The flag is set before the stop. A start already under way sees it when it is about to install
// its server and retires that server instead.
void WebAccessManager::StopRemoteWebServer() {
  {
    std::unique_lock lock(mu_);
    remote_stopped_ = true;
  }
  StopRemoteListener(/*in_background=*/false);
}

// StartRemoteListener copies these options, so they take effect with the next listener; one that
// is running keeps its own.
void WebAccessManager::SetServing(std::function<bool(const httpserver::Request&)> run_inline,
                                  httpserver::RefusalHandler refuse) {
  std::unique_lock lock(mu_);
  server_options_.run_inline = std::move(run_inline);
  server_options_.refuse = std::move(refuse);
}

// Success is also returned when nothing was started, because serving was stopped or no builder is
// set yet. Update can then store its settings all the same.
errs::Status WebAccessManager::StartRemoteListener(const std::string& address, bool from_remote) {
  RemoteHandlerBuilder builder;
  httpserver::Options options;
  {
    std::shared_lock lock(mu_);
    if (remote_stopped_) return {};
    // The builder and the options are copied so that the slow steps below run without mu_.
    builder = remote_builder_;
    options = server_options_;
  }
  if (!builder) return {};
  // The running listener stops first, so its port is free for the new one.
  // A request of the remote listener cannot wait for its own listener's
  // requests (itself among them): they end in the background then.
  StopRemoteListener(/*in_background=*/from_remote);

  httpserver::Handler inner = builder();
  // The marker is set before the inner handler runs, so Gate and CheckAccess can tell where the
  // request came in.
  httpserver::Handler marked = [inner](httpserver::Request& r) {
    r.markers[std::string(kRemoteListenerMarker)] = "true";
    return inner(r);
  };
  auto server = httpserver::Server::Listen(address, std::move(marked), std::move(options));
  if (!server) {
    std::string message = webaccess::FriendlyListenError(address, server.error());
    std::unique_lock lock(mu_);
    last_error_ = message;
    return errs::Fail(errs::New(message));
  }
  // The bound address is kept for display. remote_listen_ keeps the text that was asked for, which
  // Update needs to start the same listener again.
  std::string bound = (*server)->Address();
  auto serving = std::make_unique<RemoteServing>();
  serving->server = std::move(*server);
  if (logger_) {
    // Waits for the end of serving; a stop on purpose ends it with the
    // server's closed signal, anything else is a failure of the listener.
    serving->watcher = std::thread([server = serving->server.get(), logger = logger_, address] {
      errs::Error ended = server->Wait(ctx::Context::Background());
      if (ended && ended != httpserver::ErrServerClosed()) {
        logger.Warn("remote WebUI HTTP server stopped with error",
                    {{"listen", address}, logging::ErrorAttr(ended)});
      }
    });
  }
  std::unique_ptr<RemoteServing> old;
  bool stopped = false;
  {
    std::unique_lock lock(mu_);
    stopped = remote_stopped_;
    if (stopped) {
      // The shell stopped remote serving while this one was starting: it
      // must not outlive the stop.
      old = std::move(serving);
    } else {
      old = std::move(remote_);  // one started meanwhile by the shell
      remote_ = std::move(serving);
      remote_listen_ = address;
      active_addr_ = bound;
      last_error_.clear();
    }
  }
  // Retiring can wait for requests, and those may need mu_ themselves, so it happens after the
  // lock is released.
  Retire(std::move(old), from_remote);
  if (!stopped && logger_) logger_.Info("remote WebUI HTTP server started", {{"listen", bound}});
  return {};
}

// Moving the pointer out under the lock makes one caller its owner. A second stop at the same time
// finds null, and Retire returns at once.
void WebAccessManager::StopRemoteListener(bool in_background) {
  std::unique_ptr<RemoteServing> remote;
  {
    std::unique_lock lock(mu_);
    remote = std::move(remote_);
    remote_listen_.clear();
    active_addr_.clear();
  }
  Retire(std::move(remote), in_background);
}

void WebAccessManager::Retire(std::unique_ptr<RemoteServing> remote, bool in_background) {
  if (!remote) return;
  // Shutting down ends the watcher's wait, so it can be joined then.
  auto end = [](RemoteServing& r) {
    (void)r.server->Shutdown(dw::kRemoteStopGrace);
    // The watcher exists only when there is a logger, hence the test. It must be joined before the
    // server it points to is reset.
    if (r.watcher.joinable()) r.watcher.join();
    r.server.reset();
  };
  if (!in_background) {
    end(*remote);
    remote.reset();
    JoinFinishedRetirements(/*all=*/false);
    return;
  }
  // The port is free when this returns; the requests end behind it.
  remote->server->StopAccepting();
  // The lock is held from before the helper starts until it is listed, so JoinFinishedRetirements
  // cannot miss one that is already running.
  std::lock_guard lock(retire_mu_);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([remote = std::move(remote), end, done]() mutable {
    end(*remote);
    remote.reset();
    // The flag is the helper's last step, so joining a helper that has set it takes almost no
    // time.
    done->store(true);
  });
  // Finished helpers are joined here; running ones stay until a later call
  // or the manager's end.
  std::erase_if(retirements_, [](Retirement& rt) {
    if (!rt.done->load()) return false;
    rt.thread.join();
    return true;
  });
  retirements_.push_back(Retirement{std::move(t), std::move(done)});
}

// Helpers that must stay are moved to the front, the others are taken out under the lock and
// joined after it. With all set, a join can last as long as a shutdown and must not block Retire.
void WebAccessManager::JoinFinishedRetirements(bool all) {
  std::vector<Retirement> joinable;
  {
    std::lock_guard lock(retire_mu_);
    auto split = std::stable_partition(retirements_.begin(), retirements_.end(),
                                       [all](const Retirement& rt) { return !all && !rt.done->load(); });
    std::move(split, retirements_.end(), std::back_inserter(joinable));
    retirements_.erase(split, retirements_.end());
  }
  for (auto& rt : joinable) rt.thread.join();
}

// One shared object lets errs::Is recognise this case. A local static is built once, at first use,
// even when several threads arrive together.
const errs::Error& ErrPasswordChanged() {
  static const errs::Error kChanged = errs::New("access password changed");
  return kChanged;
}

// The function shares ownership, so the manager lives at least as long as the gate. The manager
// must not be null, as it is used without a test.
std::function<std::optional<httpserver::Response>(httpserver::Request&)> WebSecurityGate(
    std::shared_ptr<const WebAccessManager> manager) {
  return [manager = std::move(manager)](httpserver::Request& r) { return manager->Gate(r); };
}

void RegisterWebAccessRoutes(Router& router) {
  router.HandleGetOnly("/api/v1/auth/status", dw::AuthStatus);
  router.HandlePostOnly("/api/v1/auth/login", dw::Login);
  router.HandlePostOnly("/api/v1/auth/logout", dw::Logout);
  router.Handle("/api/v1/settings/web-access", dw::WebAccessSettings);
}

// Like the two functions below, this accepts a null handler and a server that has no web access
// manager: nothing happens then, and LocalCLIToken gives an empty string.
void ConfigureRemoteWebServer(const std::shared_ptr<Handler>& handler,
                              std::string_view primary_listen, RemoteHandlerBuilder builder) {
  if (!handler || !handler->server().services().web_access) return;
  handler->server().services().web_access->ConfigureRemoteWebServer(primary_listen,
                                                                    std::move(builder));
}

std::string LocalCLIToken(const std::shared_ptr<Handler>& handler) {
  if (!handler || !handler->server().services().web_access) return "";
  return handler->server().services().web_access->LocalCLIToken();
}

void StopRemoteWebServer(const std::shared_ptr<Handler>& handler) {
  if (!handler || !handler->server().services().web_access) return;
  handler->server().services().web_access->StopRemoteWebServer();
}

}  // namespace api
