/*
 * Keeps the runtime preferences as one JSON row in the database and turns them into the HTTP
 * transports for outbound calls and public-address lookups. NewManager loads the row over seeded
 * defaults. Update merges a change, validates it, builds new transports, stores the row and only
 * then swaps the state in memory, so a failed step leaves the running settings as they were. mu_
 * guards the preferences, transports and hook, while update_mu_ runs whole updates one at a time.
 * A proxy password is cut from its address and sealed before storage, then joined again on load.
 */
#include "internal/settings/settings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/credential/credential.h"
#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/httpdebug/httpdebug.h"
#include "internal/provider/provider.h"
#include "internal/text/text.h"

namespace settings {

namespace detail_settings {

// The member that holds the sealed proxy password in the stored document.
constexpr std::string_view kSealedPasswordMember = "proxy_password_sealed";
// Binds a sealed password to its place.
constexpr std::string_view kSealedPasswordLabel = "runtime_preferences.proxy_url";
// Format tag in front of the sealed hex text; Open refuses text that doesn't start with it.
constexpr std::string_view kSealPrefix = "v1:";
constexpr std::string_view kRedacted = "[REDACTED]";
// libcurl's own redirect limit when a client follows redirects.
constexpr int kFollowRedirects = 10;

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Where the authority of an absolute URL text lies: [begin, end).
struct Authority {
  size_t begin = 0;
  size_t end = 0;
};

std::optional<Authority> FindAuthority(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  Authority a;
  a.begin = scheme_end + 3;
  a.end = url.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = url.size();
  return a;
}

// The proxy address split into the text without the password and the
// password (empty when the address carries none).
struct SplitURL {
  std::string without_password;
  std::string password;
};

SplitURL SplitPassword(std::string_view url) {
  SplitURL out{std::string(url), ""};
  auto a = FindAuthority(url);
  if (!a) return out;
  std::string_view authority = url.substr(a->begin, a->end - a->begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) return out;
  out.password = std::string(userinfo.substr(colon + 1));
  out.without_password =
      std::string(url.substr(0, a->begin + colon)) + std::string(url.substr(a->begin + at));
  return out;
}

// Puts a password back into an address split by SplitPassword.
std::optional<std::string> JoinPassword(std::string_view url, std::string_view password) {
  auto a = FindAuthority(url);
  if (!a) return std::nullopt;
  std::string_view authority = url.substr(a->begin, a->end - a->begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos || authority.substr(0, at).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(url.substr(0, a->begin + at));
  out += ':';
  out += password;
  out += url.substr(a->begin + at);
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// can't loop forever. Empty search text would match at each position, so it is turned away.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Masks the user information of every URL in a text.
std::string MaskURLCredentials(std::string_view input) {
  std::string s(input);
  size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string::npos) {
    size_t begin = pos + 3;
    size_t end = begin;
    // The URL may sit in the middle of a sentence, so blanks, quotes and angle brackets end it as
    // well as the URL's own delimiters.
    while (end < s.size() && std::string_view("/?# \t\r\n\"'<>").find(s[end]) == std::string_view::npos) {
      ++end;
    }
    size_t at = std::string_view(s).substr(begin, end - begin).rfind('@');
    if (at != std::string_view::npos) {
      s.replace(begin, at, kRedacted);
      end = begin + kRedacted.size() + (end - begin - at);
    }
    pos = end;
  }
  return s;
}

// The text of an error that may quote a proxy address: the address's
// password and every URL's user information masked, then sanitised.
std::string SanitizedText(const errs::Error& err, std::string_view proxy_url) {
  std::string s = err.Message();
  std::string_view raw = text::TrimSpace(proxy_url);
  if (auto a = FindAuthority(raw)) {
    // Everything between the first ":" after the scheme and the last "@" is
    // treated as secret, also when the address is too broken to parse.
    size_t colon = raw.find(':', a->begin);
    size_t at = raw.rfind('@');
    if (colon != std::string_view::npos && at != std::string_view::npos && colon < at) {
      std::string secret(raw.substr(colon + 1, at - colon - 1));
      ReplaceAll(s, secret, kRedacted);
      // A message may show the address in escaped form, where the password reads differently. The
      // quoted form without its outer quotes catches that case.
      std::string quoted = text::Quote(secret);
      ReplaceAll(s, std::string_view(quoted).substr(1, quoted.size() - 2), kRedacted);
    }
  }
  return apperror::SanitizeDetailText(MaskURLCredentials(s));
}

// An empty error passes through, so success isn't turned into a failure.
errs::Error Sanitized(const errs::Error& err, std::string_view proxy_url) {
  if (!err) return err;
  return errs::WrapWithMessage(err, SanitizedText(err, proxy_url));
}

errs::Error Validation(const errs::Error& err) { return apperror::New(apperror::kValidation, err); }

// Checks a proxy address and gives it with its scheme in lower case.
errs::Result<httpclient::URL> ParseProxyURL(std::string_view raw) {
  auto url = httpclient::ParseURL(raw);
  // The parser's message may quote the address, password included, so it is masked before being
  // shown.
  if (!url) {
    return errs::Fail(errs::WrapWithMessage(
        url.error(), "无效的代理地址: " + SanitizedText(url.error(), raw)));
  }
  url->scheme = text::AsciiToLower(url->scheme);
  if (url->scheme != "http" && url->scheme != "https" && url->scheme != "socks5" &&
      url->scheme != "socks5h") {
    return errs::Fail(errs::New("代理协议仅支持 http://、https://、socks5:// 或 socks5h://"));
  }
  if (!url->has_authority || url->Hostname().empty()) {
    return errs::Fail(errs::New("代理地址缺少主机名或端口"));
  }
  return url;
}

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Fractions of a second are cut off. A value outside the range gives the default instead of the
// nearest limit, so a bad configuration can't stop start-up.
int64_t SeedInterval(timeutil::Duration configured) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(configured).count();
  if (!InRange(seconds, kMinSyncIntervalSeconds, kMaxSyncIntervalSeconds)) {
    return kDefaultSyncIntervalSeconds;
  }
  return seconds;
}

// Serves both as the factory used when the options name none and as the fallback of
// DynamicRoundTripper.
errs::Result<std::shared_ptr<httpclient::Transport>> DefaultTransport(
    httpclient::CurlTransportOptions options) {
  auto t = httpclient::NewCurlTransport(std::move(options));
  if (!t) return errs::Fail(t.error());
  return std::shared_ptr<httpclient::Transport>(std::move(*t));
}

// Forwards every request to the manager's outbound transport in force.
class DynamicRoundTripper final : public httpclient::Transport {
 public:
  explicit DynamicRoundTripper(std::shared_ptr<const Manager> manager)
      : manager_(std::move(manager)) {}

  errs::Result<httpclient::Response> RoundTrip(const ctx::Context& c,
                                               const httpclient::Request& request) override {
    // Asked for on each request, so a client made before an Update uses the new proxy afterwards.
    // The local shared pointer keeps this transport alive until the request ends, even if Update
    // replaces it meanwhile.
    std::shared_ptr<httpclient::Transport> t = manager_->CurrentOutboundTransport();
    if (!t) {
      auto fallback = DefaultTransport({});
      if (!fallback) return errs::Fail(fallback.error());
      t = std::move(*fallback);
    }
    return t->RoundTrip(c, request);
  }

  void CloseIdleConnections() override {
    if (auto t = manager_->CurrentOutboundTransport()) t->CloseIdleConnections();
  }

 private:
  // Shared ownership: a client handed out by OutboundClient keeps the manager alive.
  std::shared_ptr<const Manager> manager_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rejects the whole text on an odd length or one wrong digit, so no partial result gets out. "1f"
// gives 1 * 16 + 15 = 31; empty text gives an empty vector.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexValue(s[i]);
    int lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The stored form is the prefix, then the hex of the nonce followed by the sealed bytes. Seal and
// Open pass the same label as associated data, so changing that label would make passwords already
// stored impossible to open.
class AesGcmSecretBox final : public SecretBox {
 public:
  AesGcmSecretBox(credential::AesGcm aead, std::shared_ptr<ident::Random> random)
      : aead_(std::move(aead)), random_(std::move(random)) {}

  errs::Result<std::string> Seal(std::string_view plaintext) const override {
    // Drawn anew for each call, because AES-GCM loses its protection when a nonce is used twice
    // with one key. If the random source fails, nothing is sealed.
    std::array<uint8_t, credential::kNonceSize> nonce{};
    if (auto ok = random_->Fill(nonce); !ok) {
      return errs::Fail(errs::Wrap(ok.error(), "draw nonce"));
    }
    auto sealed = aead_.Seal(nonce, Bytes(plaintext), Bytes(kSealedPasswordLabel));
    if (!sealed) return errs::Fail(errs::Wrap(sealed.error(), "seal proxy password"));
    // The nonce is not secret and Open needs it, so it goes in front of the sealed bytes.
    std::vector<uint8_t> blob(nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return std::string(kSealPrefix) + ident::HexEncode(blob);
  }

  errs::Result<std::string> Open(std::string_view sealed) const override {
    if (!text::HasPrefix(sealed, kSealPrefix)) {
      return errs::Fail(errs::New("unknown sealed proxy password format"));
    }
    auto blob = HexDecode(sealed.substr(kSealPrefix.size()));
    // Nonce plus tag is the size of a sealed empty text; anything shorter can't be real, and the
    // check keeps the split below within bounds.
    if (!blob || blob->size() < credential::kNonceSize + credential::kTagSize) {
      return errs::Fail(errs::New("malformed sealed proxy password"));
    }
    std::span<const uint8_t> all(*blob);
    auto opened = aead_.Open(all.first(credential::kNonceSize),
                             all.subspan(credential::kNonceSize), Bytes(kSealedPasswordLabel));
    if (!opened) return errs::Fail(errs::Wrap(opened.error(), "open proxy password"));
    // The caller gets a plain copy of the password and has to wipe it, as DecodeStored does.
    return std::string(opened->view());
  }

 private:
  credential::AesGcm aead_;
  std::shared_ptr<ident::Random> random_;
};

void WipeString(std::string& s) { provider::Wipe(s); }

// Writes proxy_url just as it is given. For storage, EncodeStored therefore passes a copy whose
// password has been taken out.
template <typename J>
void PreferencesToJson(J& j, const Preferences& p) {
  j = J::object();
  j["proxy_mode"] = p.proxy_mode;
  j["proxy_url"] = p.proxy_url;
  j["ddns_bypass_proxy"] = p.ddns_bypass_proxy;
  j["request_timeout_seconds"] = p.request_timeout_seconds;
  j["sync_interval_seconds"] = p.sync_interval_seconds;
  j["hub_endpoint"] = p.hub_endpoint;
  j["telemetry_enabled"] = p.telemetry_enabled;
}

}  // namespace detail_settings

using namespace detail_settings;

// --- rules ---

errs::Result<Preferences> ValidateAndNormalize(const Preferences& in) {
  // Changes are made to a copy, so the caller gets either fully normalised preferences or an
  // error. The order matters: blanks and zeros become defaults first, then ranges and rules are
  // checked.
  Preferences out = in;

  std::string mode = text::ToLower(text::TrimSpace(in.proxy_mode));
  if (mode.empty()) mode = std::string(kProxyModeSystem);
  if (mode != kProxyModeSystem && mode != kProxyModeDirect && mode != kProxyModeCustom) {
    return errs::Fail(errs::Newf("不支持的代理模式 {}", text::Quote(in.proxy_mode)));
  }
  out.proxy_mode = mode;

  out.proxy_url = Trimmed(in.proxy_url);
  if (mode == kProxyModeCustom && out.proxy_url.empty()) {
    return errs::Fail(errs::New(
        "自定义代理模式下请填写代理服务器地址（如 http://127.0.0.1:7890 或 socks5://127.0.0.1:7897）"));
  }
  // A filled-in address is checked in the system and direct modes too, because it is kept for a
  // later switch to custom.
  if (!out.proxy_url.empty()) {
    if (auto url = ParseProxyURL(out.proxy_url); !url) return errs::Fail(url.error());
  }

  // Zero means "not set" and is replaced before the range check. Other values outside the range
  // are refused, not clamped.
  if (out.request_timeout_seconds == 0) out.request_timeout_seconds = kDefaultRequestTimeoutSeconds;
  if (!InRange(out.request_timeout_seconds, kMinRequestTimeoutSeconds, kMaxRequestTimeoutSeconds)) {
    return errs::Fail(errs::Newf("请求超时时间需在 {} 到 {} 秒之间", kMinRequestTimeoutSeconds,
                                 kMaxRequestTimeoutSeconds));
  }

  if (out.sync_interval_seconds == 0) out.sync_interval_seconds = kDefaultSyncIntervalSeconds;
  if (!InRange(out.sync_interval_seconds, kMinSyncIntervalSeconds, kMaxSyncIntervalSeconds)) {
    return errs::Fail(errs::Newf("自动同步周期需在 {} 秒到 24 小时之间", kMinSyncIntervalSeconds));
  }

  out.hub_endpoint = TrimTrailingSlashes(Trimmed(in.hub_endpoint));
  if (!out.hub_endpoint.empty()) {
    auto url = httpclient::ParseURL(out.hub_endpoint);
    // This first check gives a simpler message for text that is no HTTP address at all;
    // IsUsableHubAddress then applies the stricter rules.
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->Hostname().empty()) {
      return errs::Fail(errs::New("云端服务地址必须是有效的 http:// 或 https:// URL"));
    }
    if (!IsUsableHubAddress(out.hub_endpoint)) {
      return errs::Fail(errs::New(
          "云端服务地址必须使用 https://（仅本机地址可使用 http://），且不能包含用户信息、查询参数或片段"));
    }
  }
  return out;
}

bool IsUsableHubAddress(std::string_view url, bool with_query) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  if (parsed->Hostname().empty() || !parsed->userinfo.empty()) return false;
  if (!parsed->fragment.empty() || url.find('#') != std::string_view::npos) return false;
  if (!with_query && (!parsed->raw_query.empty() || parsed->force_query)) return false;
  // Plain http passes only for a loopback host, where the traffic doesn't leave the machine.
  return parsed->scheme == "https" || httpclient::IsLoopbackHost(parsed->Hostname());
}

std::string DetectEnvironmentProxy(const env::Env* lookup) {
  if (lookup == nullptr) return "";
  for (std::string_view name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    std::optional<std::string> value = lookup->Lookup(name);
    if (!value) continue;
    std::string v = Trimmed(*value);
    if (v.empty()) continue;
    auto url = httpclient::ParseURL(v);
    if (url && url->has_authority && !url->host.empty()) return url->scheme + "://" + url->host;
    return std::string(kEnvironmentProxyConfigured);
  }
  return "";
}

// --- JSON ---

void to_json(nlohmann::ordered_json& j, const Preferences& p) { PreferencesToJson(j, p); }

void to_json(nlohmann::ordered_json& j, const ProxyTestResult& r) {
  j = nlohmann::ordered_json::object();
  j["target_url"] = r.target_url;
  j["status_code"] = r.status_code;
  j["latency_ms"] = r.latency_ms;
}

// Members missing from the JSON leave their fields unset, which Update takes as "no change". The
// reader collects errors along the chain, so one check at the end is enough. hub_endpoint_if_unset
// isn't read here; only calling code can set it.
errs::Result<UpdateInput> ReadUpdateInput(const nlohmann::json& value) {
  UpdateInput in;
  jsonx::Reader r(value, "runtime settings");
  r.String("proxy_mode", in.proxy_mode)
      .String("proxy_url", in.proxy_url)
      .Bool("ddns_bypass_proxy", in.ddns_bypass_proxy)
      .Int("request_timeout_seconds", in.request_timeout_seconds)
      .Int("sync_interval_seconds", in.sync_interval_seconds)
      .String("hub_endpoint", in.hub_endpoint)
      .Bool("telemetry_enabled", in.telemetry_enabled);
  if (errs::Error err = r.Err()) return errs::Fail(err);
  return in;
}

// --- secret box ---

errs::Result<std::shared_ptr<const SecretBox>> NewAesGcmSecretBox(
    std::span<const uint8_t> key, std::shared_ptr<ident::Random> random) {
  auto aead = credential::AesGcm::New(key);
  if (!aead) return errs::Fail(aead.error());
  if (!random) random = std::make_shared<ident::SecureRandom>();
  return std::shared_ptr<const SecretBox>(
      std::make_shared<AesGcmSecretBox>(std::move(*aead), std::move(random)));
}

// --- manager ---

Manager::Manager(std::shared_ptr<database::DB> db, logging::Logger log, ManagerOptions options)
    : db_(std::move(db)), log_(std::move(log)), options_(std::move(options)) {
  // Fills the gaps so the other methods can use the clock, random source and factory without null
  // checks. The secret box gets no default, so its users must test for it.
  if (!options_.clock) options_.clock = std::make_shared<timeutil::SystemClock>();
  if (!options_.random) options_.random = std::make_shared<ident::SecureRandom>();
  if (!options_.transport_factory) options_.transport_factory = DefaultTransport;
  if (options_.proxy_test_default_target.empty()) {
    options_.proxy_test_default_target = std::string(kDefaultProxyTestTarget);
  }
}

timeutil::Time Manager::Now() const { return options_.clock->Now(); }

errs::Result<std::shared_ptr<Manager>> NewManager(const ctx::Context& c,
                                                  std::shared_ptr<database::DB> db,
                                                  timeutil::Duration configured_interval,
                                                  logging::Logger log, ManagerOptions options) {
  if (!db) return errs::Fail(errs::New("settings database must not be nil"));
  // The manager has to live in a shared pointer, since OutboundClient calls shared_from_this.
  std::shared_ptr<Manager> m(new Manager(std::move(db), std::move(log), std::move(options)));

  Preferences prefs;
  // The configured interval is just a seed: it counts when no usable document is stored or when
  // the document has no interval of its own.
  prefs.sync_interval_seconds = SeedInterval(configured_interval);

  std::string document;
  auto read = m->db_->QueryRow(c, "SELECT value FROM application_metadata WHERE key = ?",
                               {kPreferencesKey})
                  .Scan(&document);
  // A missing row is normal on a first start. Other read errors stop the start, so defaults don't
  // silently take the place of settings that exist.
  if (!read && !errs::Is(read.error(), database::ErrNoRows())) {
    return errs::Fail(errs::Wrap(read.error(), "load runtime settings"));
  }
  // A document that can't be decoded, or whose values fail validation, leaves the seeded defaults
  // in force; it isn't an error.
  if (read && !text::TrimSpace(document).empty()) {
    bool ok = false;
    Preferences stored = m->DecodeStored(document, prefs, &ok);
    if (ok) {
      auto valid = ValidateAndNormalize(stored);
      if (!valid && !stored.hub_endpoint.empty()) {
        // A hub address stored before hub addresses had to be https (or
        // loopback): the other preferences stay, the hub address goes.
        Preferences without_hub = stored;
        without_hub.hub_endpoint.clear();
        valid = ValidateAndNormalize(without_hub);
        if (valid) {
          m->log_.Warn("stored hub endpoint ignored", {{"error", "hub address must use https"}});
        }
        // This copy and stored may both carry the restored proxy password, so both are wiped after
        // use.
        WipeString(without_hub.proxy_url);
      }
      if (valid) prefs = std::move(*valid);
    }
    WipeString(stored.proxy_url);
  }

  // If the stored mode can't be built, the system mode is tried so that the program still starts.
  // The change is made in memory alone; the stored row keeps its mode until the next Update.
  auto transports = m->BuildTransports(prefs, kFollowRedirects);
  if (!transports) {
    prefs.proxy_mode = std::string(kProxyModeSystem);
    transports = m->BuildTransports(prefs, kFollowRedirects);
    if (!transports) {
      return errs::Fail(Sanitized(errs::Wrap(transports.error(), "build HTTP transports"),
                                  prefs.proxy_url));
    }
  }
  // No lock is needed yet, as nobody else has a reference to the new manager.
  m->current_ = std::move(prefs);
  m->transports_ = std::move(*transports);
  return m;
}

Preferences Manager::DecodeStored(std::string_view document, const Preferences& base,
                                  bool* ok) const {
  *ok = false;
  // Starts from base, so members missing from an older document keep their seeded values.
  Preferences p = base;
  auto parsed = jsonx::Parse(document);
  if (!parsed) return p;
  std::string sealed;
  jsonx::Reader r(*parsed, "runtime settings");
  r.String("proxy_mode", p.proxy_mode)
      .String("proxy_url", p.proxy_url)
      .Bool("ddns_bypass_proxy", p.ddns_bypass_proxy)
      .Int("request_timeout_seconds", p.request_timeout_seconds)
      .Int("sync_interval_seconds", p.sync_interval_seconds)
      .String("hub_endpoint", p.hub_endpoint)
      .Bool("telemetry_enabled", p.telemetry_enabled)
      .String(kSealedPasswordMember, sealed);
  // A member of the wrong type rejects the whole document. base is returned because p may already
  // be partly overwritten.
  if (!r) return base;
  if (!sealed.empty()) {
    // Trouble with the password is collected here, not returned: it costs the password but not the
    // other settings, and ok still becomes true.
    errs::Error problem;
    if (!options_.secrets) {
      problem = errs::New("no secret box to open it");
    } else if (auto password = options_.secrets->Open(sealed); !password) {
      problem = password.error();
    } else {
      auto joined = JoinPassword(p.proxy_url, *password);
      WipeString(*password);
      if (joined) {
        p.proxy_url = std::move(*joined);
      } else {
        problem = errs::New("the stored proxy address has no place for it");
      }
    }
    if (problem) {
      // The address is kept without its password; the proxy will ask for it.
      log_.Warn("stored proxy password cannot be restored", {logging::ErrorAttr(problem)});
    }
  }
  *ok = true;
  return p;
}

errs::Result<std::string> Manager::EncodeStored(const Preferences& p) const {
  Preferences stored = p;
  SplitURL split = SplitPassword(p.proxy_url);
  std::string sealed;
  if (!split.password.empty()) {
    // Fails instead of writing the password in plain text. Addresses without a password can be
    // stored without a secret box.
    if (!options_.secrets) {
      WipeString(split.password);
      return errs::Fail(errs::New("no secret box to protect the proxy password"));
    }
    auto s = options_.secrets->Seal(split.password);
    // Wiped before the result is checked, so the success and failure paths both clear it.
    WipeString(split.password);
    if (!s) return errs::Fail(s.error());
    sealed = std::move(*s);
    stored.proxy_url = split.without_password;
  }
  nlohmann::ordered_json j;
  PreferencesToJson(j, stored);
  if (!sealed.empty()) j[std::string(kSealedPasswordMember)] = sealed;
  return jsonx::Dump(j);
}

errs::Result<Manager::Transports> Manager::BuildTransports(const Preferences& p,
                                                            int max_redirects) const {
  // Direct mode matches neither branch below and keeps this value, meaning no proxy.
  httpclient::ProxyConfig choice = httpclient::ProxyConfig::None();
  if (p.proxy_mode == kProxyModeCustom) {
    auto url = ParseProxyURL(p.proxy_url);
    if (!url) return errs::Fail(url.error());
    choice = httpclient::ProxyConfig::FromURL(url->String());
  } else if (p.proxy_mode == kProxyModeSystem) {
    choice = httpclient::ProxyConfig::FromEnvironment(options_.environment);
  }
  choice.bypass_loopback = true;

  const auto timeout = std::chrono::seconds(p.request_timeout_seconds);
  httpclient::CurlTransportOptions base;
  // Connecting gets at most 10 seconds, or less when the request timeout is shorter: 60 gives 10,
  // 5 gives 5.
  base.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  base.response_header_timeout = timeout;
  base.tcp_keepalive = std::chrono::seconds(30);
  base.max_redirects = max_redirects;

  httpclient::CurlTransportOptions outbound = base;
  outbound.proxy = choice;
  httpclient::CurlTransportOptions wan_ip = base;
  // Through a proxy, a public-address lookup would see the proxy's address and not the one of this
  // connection, so the preference can take the proxy out for these calls.
  wan_ip.proxy = p.ddns_bypass_proxy ? httpclient::ProxyConfig::None() : choice;

  // Filled only after both transports exist, so a caller gets the pair or an error.
  Transports out;
  auto o = options_.transport_factory(std::move(outbound));
  if (!o) return errs::Fail(errs::Wrap(o.error(), "build outbound transport"));
  auto w = options_.transport_factory(std::move(wan_ip));
  if (!w) return errs::Fail(errs::Wrap(w.error(), "build public-address transport"));
  out.outbound = std::move(*o);
  out.wan_ip = std::move(*w);
  return out;
}

// Returns a full copy, with the password in proxy_url; MaskProxyPassword makes the form for
// display.
Preferences Manager::Get() const {
  std::shared_lock lock(mu_);
  return current_;
}

// The shared pointer stays valid for the caller after Update has put another transport in place.
std::shared_ptr<httpclient::Transport> Manager::CurrentOutboundTransport() const {
  std::shared_lock lock(mu_);
  return transports_.outbound;
}

// Update calls the hook without mu_, so the hook may call Get. It still runs while update_mu_ is
// held, so it must not call Update itself.
void Manager::SetOnIntervalChange(std::function<void(timeutil::Duration)> hook) {
  std::unique_lock lock(mu_);
  on_interval_change_ = std::move(hook);
}

std::string MaskProxyPassword(std::string_view url) {
  constexpr std::string_view kPasswordMask = "********";
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t begin = scheme_end + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(begin, end - begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin + colon + 1));
  out += kPasswordMask;
  out += url.substr(begin + at);
  return out;
}

errs::Result<Preferences> Manager::Update(const ctx::Context& c, const UpdateInput& input) {
  // Held to the end, so two updates can't start from the same old preferences and undo each other.
  // mu_ is taken just briefly at both ends, so readers don't wait for the database.
  std::lock_guard serial(update_mu_);

  Preferences next;
  int64_t old_interval = 0;
  {
    std::unique_lock lock(mu_);
    next = current_;
    old_interval = current_.sync_interval_seconds;
  }
  if (input.proxy_mode) next.proxy_mode = *input.proxy_mode;
  if (input.proxy_url) {
    // Resolved here, against the address as it is stored now: a change
    // of the password that landed since the view was read stays.
    if (*input.proxy_url == next.proxy_url || *input.proxy_url != MaskProxyPassword(next.proxy_url)) {
      next.proxy_url = Trimmed(*input.proxy_url);
    }
  }
  if (input.ddns_bypass_proxy) next.ddns_bypass_proxy = *input.ddns_bypass_proxy;
  if (input.request_timeout_seconds) next.request_timeout_seconds = *input.request_timeout_seconds;
  if (input.sync_interval_seconds) next.sync_interval_seconds = *input.sync_interval_seconds;
  if (input.hub_endpoint) next.hub_endpoint = TrimTrailingSlashes(Trimmed(*input.hub_endpoint));
  if (input.telemetry_enabled) next.telemetry_enabled = *input.telemetry_enabled;
  // Comes after hub_endpoint, so it fills the address only if that is still blank, including when
  // this same call cleared it.
  if (input.hub_endpoint_if_unset && Trimmed(next.hub_endpoint).empty()) {
    next.hub_endpoint = TrimTrailingSlashes(Trimmed(*input.hub_endpoint_if_unset));
  }

  auto valid = ValidateAndNormalize(next);
  if (!valid) return errs::Fail(Validation(valid.error()));
  // Built before the row is written, so preferences that give no working transport are never
  // stored. The error is masked because it may quote the proxy address.
  auto built = BuildTransports(*valid, kFollowRedirects);
  if (!built) return errs::Fail(Validation(Sanitized(built.error(), valid->proxy_url)));

  auto document = EncodeStored(*valid);
  if (!document) return errs::Fail(errs::Wrap(document.error(), "encode runtime settings"));
  auto stored = db_->Exec(c,
                          "INSERT INTO application_metadata (key, value, updated_at) VALUES (?, ?, ?) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                          "updated_at = excluded.updated_at",
                          {kPreferencesKey, *document, timeutil::FormatRFC3339(Now())});
  if (!stored) return errs::Fail(errs::Wrap(stored.error(), "persist runtime settings"));

  Transports old;
  std::function<void(timeutil::Duration)> hook;
  {
    std::unique_lock lock(mu_);
    // The old pair is moved out under the lock and closed after it, so closing connections doesn't
    // block readers. Requests still running hold their own reference and can finish.
    old = std::move(transports_);
    transports_ = std::move(*built);
    current_ = *valid;
    hook = on_interval_change_;
  }
  if (old.outbound) old.outbound->CloseIdleConnections();
  if (old.wan_ip) old.wan_ip->CloseIdleConnections();

  // Runs only for a real change of the interval, and after the new value is both stored and in
  // force.
  if (valid->sync_interval_seconds != old_interval && hook) {
    hook(std::chrono::seconds(valid->sync_interval_seconds));
  }
  // The proxy address is left out of the log entry because it may carry a password.
  log_.Info("runtime settings updated",
            {{"proxy_mode", valid->proxy_mode},
             {"ddns_bypass_proxy", valid->ddns_bypass_proxy},
             {"request_timeout_seconds", valid->request_timeout_seconds},
             {"sync_interval_seconds", valid->sync_interval_seconds}});
  return *valid;
}

// This client follows later updates, since its transport asks the manager again on each request.
// It can therefore be kept for a long time.
httpclient::Client Manager::OutboundClient() const {
  auto dynamic = std::make_shared<DynamicRoundTripper>(shared_from_this());
  return httpclient::Client(logging::httpdebug::NewDebugRoundTripper(std::move(dynamic), log_));
}

httpclient::Client Manager::WanIPClient() const {
  // Unlike OutboundClient, this one is tied to the transport and timeout of this moment. After an
  // Update, a new client has to be fetched to get the new settings. The lock makes sure both
  // values come from the same update.
  std::shared_lock lock(mu_);
  return httpclient::Client(transports_.wan_ip, std::chrono::seconds(current_.request_timeout_seconds));
}

errs::Result<ProxyTestResult> Manager::TestProxy(const ctx::Context& c, std::string_view mode,
                                                 std::string_view proxy_url,
                                                 std::string_view target) const {
  // The trial runs on its own preferences and transports; the current settings and the database
  // stay untouched. Passing through the same validation gives the same messages as saving would.
  Preferences candidate;
  candidate.proxy_mode = std::string(mode);
  candidate.proxy_url = Trimmed(proxy_url);
  candidate.ddns_bypass_proxy = true;
  candidate.request_timeout_seconds = 10;
  candidate.sync_interval_seconds = kDefaultSyncIntervalSeconds;
  candidate.telemetry_enabled = false;
  auto valid = ValidateAndNormalize(candidate);
  if (!valid) return errs::Fail(Validation(valid.error()));

  std::string target_text = Trimmed(target);
  if (target_text.empty()) target_text = options_.proxy_test_default_target;
  auto target_url = httpclient::ParseURL(target_text);
  if (!target_url || (target_url->scheme != "http" && target_url->scheme != "https") ||
      target_url->Hostname().empty()) {
    return errs::Fail(apperror::New(apperror::kValidation, "测试目标地址必须是有效的 HTTP/HTTPS URL"));
  }

  // No redirects are followed, so status and latency belong to the target itself and not to a page
  // it points to.
  auto built = BuildTransports(*valid, 0);
  if (!built) return errs::Fail(Validation(Sanitized(built.error(), valid->proxy_url)));
  // Closes the idle connections of the trial on each way out below. It holds its own references,
  // so the transports are still there when it runs.
  struct CloseAtEnd {
    Transports t;
    ~CloseAtEnd() {
      t.outbound->CloseIdleConnections();
      t.wan_ip->CloseIdleConnections();
    }
  } close_at_end{*built};

  httpclient::Client client(built->outbound, kProxyTestTimeout);
  httpclient::Request request;
  request.method = "HEAD";
  request.url = target_url->String();

  // A steady clock, so a change of the system time can't distort the result. The transports are
  // new, so the time includes setting up the connection.
  const auto started = std::chrono::steady_clock::now();
  auto response = client.Do(c, request);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!response) {
    const auto* te = errs::As<httpclient::TransportError>(response.error());
    // A request that could not be formed is the caller's input at fault and counts as validation;
    // other failures may pass and are reported as temporary.
    if (te != nullptr && te->kind() == httpclient::FailureKind::kInvalidRequest) {
      return errs::Fail(Validation(Sanitized(response.error(), valid->proxy_url)));
    }
    errs::Error failed = errs::WrapWithMessage(
        response.error(),
        "代理连接测试失败: " + SanitizedText(response.error(), valid->proxy_url));
    return errs::Fail(apperror::New(apperror::kTemporary, failed));
  }
  ProxyTestResult result;
  result.target_url = request.url;
  // The status is passed on without judgement: a 503 from the target still shows that the proxy
  // was reached and answered.
  result.status_code = response->status;
  result.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return result;
}

errs::Result<std::string> Manager::InstallID(const ctx::Context& c) const {
  static constexpr std::string_view kSelect = "SELECT value FROM application_metadata WHERE key = ?";
  std::string stored;
  auto read = db_->QueryRow(c, kSelect, {kInstallIDKey}).Scan(&stored);
  if (read && !text::TrimSpace(stored).empty()) return Trimmed(stored);
  // False for a missing row and also for a failed read. Both lead to the insert below, which
  // leaves an existing row as it is.
  const bool blank_row = read.has_value();

  auto hex = ident::NewID(*options_.random);
  if (!hex) return errs::Fail(errs::Wrap(hex.error(), "make installation identifier"));
  std::string id = "wpk_" + *hex;
  const std::string now = timeutil::FormatRFC3339(Now());

  // A blank row is replaced once (compare and set); a missing one is
  // inserted unless another caller got there first. Either way, when this
  // call's identifier was not stored, the one that was is returned.
  errs::Result<database::ExecResult> wrote =
      blank_row ? db_->Exec(c,
                            "UPDATE application_metadata SET value = ?, updated_at = ? "
                            "WHERE key = ? AND value = ?",
                            {id, now, kInstallIDKey, stored})
                : db_->Exec(c,
                            "INSERT INTO application_metadata (key, value, updated_at) "
                            "VALUES (?, ?, ?) ON CONFLICT(key) DO NOTHING",
                            {kInstallIDKey, id, now});
  // The caller still gets an identifier, but it isn't stored, so the next call may return a
  // different one.
  if (!wrote) {
    log_.Warn("store installation identifier failed", {logging::ErrorAttr(wrote.error())});
    return id;
  }
  // No row changed means another caller stored its identifier first, and that one is returned so
  // both agree. The update compares with the untrimmed text read earlier, so a row holding just
  // blanks still matches. If the second read fails or is blank, this call's own identifier is
  // returned.
  if (wrote->rows_affected == 0) {
    std::string winner;
    if (db_->QueryRow(c, kSelect, {kInstallIDKey}).Scan(&winner) &&
        !text::TrimSpace(winner).empty()) {
      return Trimmed(winner);
    }
  }
  return id;
}

}  // namespace settings
