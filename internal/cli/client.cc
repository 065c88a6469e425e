#include "internal/cli/client.h"

#include <string.h>

#include <fmt/format.h>

#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/url.h"
#include "internal/cli/credentials.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace cli {
namespace {

constexpr std::string_view kConnectFailure =
    "无法连接到 Quorel 本地服务 ({})，请先启动 Quorel Desktop 客户端或后台服务";
constexpr std::string_view kPasswordHint = "（可通过 --password 或 QUOREL_PASSWORD 传入访问密码）";

// The first variable that is set and not blank, trimmed.
std::string FromEnv(const env::Env* env, std::initializer_list<std::string_view> names,
                    bool trim) {
  if (env == nullptr) return "";
  for (auto name : names) {
    auto v = env->Lookup(name);
    if (!v) continue;
    if (trim) {
      if (!text::TrimSpace(*v).empty()) return Trimmed(*v);
    } else if (!v->empty()) {
      return *v;
    }
  }
  return "";
}

errs::Error DecodeFailure(const errs::Error& cause) { return errs::Wrap(cause, "解析服务响应失败"); }

// The views of an answer's named list (a missing or null list is empty).
errs::Result<std::vector<Json>> ListMember(const nlohmann::json& answer, std::string_view member,
                                           const Schema& schema) {
  if (!answer.is_object()) return errs::Fail(DecodeFailure(errs::New("answer is not an object")));
  auto it = answer.find(std::string(member));
  auto list = ProjectList(it == answer.end() ? nullptr : &*it, schema);
  if (!list) return errs::Fail(DecodeFailure(list.error()));
  return list;
}


// The error text of a failed answer.
std::string ErrorText(int status, const std::string& body) {
  auto parsed = jsonx::Parse(body);
  nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
  if (j.is_object()) {
    auto err = j.find("error");
    auto msg = j.find("message");
    bool shapes_ok = (err == j.end() || err->is_null() || err->is_object()) &&
                     (msg == j.end() || msg->is_null() || msg->is_string());
    std::string error_message;
    if (shapes_ok && err != j.end() && err->is_object()) {
      auto em = err->find("message");
      auto code = err->find("code");
      if ((em != err->end() && !em->is_null() && !em->is_string()) ||
          (code != err->end() && !code->is_null() && !code->is_string())) {
        shapes_ok = false;
      } else if (em != err->end() && em->is_string()) {
        error_message = em->get<std::string>();
      }
    }
    if (shapes_ok) {
      if (!error_message.empty()) {
        return status == 401 ? error_message + std::string(kPasswordHint) : error_message;
      }
      if (msg != j.end() && msg->is_string() && !msg->get<std::string>().empty()) {
        return msg->get<std::string>();
      }
    }
  }
  return fmt::format("请求失败 (HTTP {}): {}", status, text::TrimSpace(body));
}

}  // namespace

void WipeSecret(std::string& secret) {
  if (secret.capacity() > 0) explicit_bzero(secret.data(), secret.capacity());
}

Client::~Client() {
  WipeSecret(password_);
  WipeSecret(token_);
}

errs::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  RuntimeCredentials found = DiscoverRuntimeCredentials(options.env);
  struct WipeOnExit {
    ClientOptions& o;
    RuntimeCredentials& found;
    ~WipeOnExit() {
      WipeSecret(o.password);
      WipeSecret(o.token);
      WipeSecret(found.token);
    }
  } wipe_on_exit{options, found};
  std::unique_ptr<Client> c(new Client());

  std::string url = Trimmed(options.url);
  if (url.empty()) url = FromEnv(options.env, {"QUOREL_API_URL", "ZORV_API_URL"}, true);
  if (url.empty()) url = found.endpoint;
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  std::string shown = url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto parsed = httpclient::ParseURL(url);
  if (!parsed || parsed->Hostname().empty()) {
    return errs::Fail(errs::Newf("无效的 Quorel 服务地址: {}", text::Quote(shown)));
  }
  c->base_url_ = parsed->String();
  c->scheme_ = parsed->scheme;
  c->host_ = parsed->Hostname();

  bool discovered_token = false;
  c->token_ = Trimmed(options.token);
  if (c->token_.empty()) {
    c->token_ = FromEnv(options.env, {"QUOREL_CLI_TOKEN", "ZORV_CLI_TOKEN"}, true);
  }
  if (c->token_.empty() && Trimmed(options.url).empty()) {
    c->token_ = found.token;
    discovered_token = true;
  }
  // A token found on this machine goes only to this machine.
  if (discovered_token && !httpclient::IsLoopbackHost(c->host_)) {
    WipeSecret(c->token_);
    c->token_.clear();
  }

  c->password_ = options.password;
  if (c->password_.empty()) {
    c->password_ = FromEnv(options.env, {"QUOREL_PASSWORD", "ZORV_PASSWORD"}, false);
  }

  auto timeout = options.timeout > std::chrono::nanoseconds::zero()
                     ? options.timeout
                     : std::chrono::nanoseconds(std::chrono::seconds(30));
  std::shared_ptr<httpclient::Transport> transport = options.transport;
  if (!transport) {
    httpclient::CurlTransportOptions topts;
    topts.proxy = httpclient::ProxyConfig::FromEnvironment();
    topts.max_response_bytes = kMaxReplyBytes;
    auto made = httpclient::NewCurlTransport(std::move(topts));
    if (!made) return errs::Fail(made.error());
    transport = *made;
  }
  c->http_ = std::make_unique<httpclient::Client>(std::move(transport), timeout);
  return c;
}

bool Client::PasswordInClearToRemote() const {
  return !text::TrimSpace(password_).empty() && scheme_ == "http" &&
         !httpclient::IsLoopbackHost(host_);
}

void Client::KeepCookies(const httpclient::Headers& headers) {
  for (const auto& value : headers.Values("Set-Cookie")) {
    auto parts = text::Split(value, ";");
    if (parts.empty()) continue;
    std::string_view pair = text::TrimSpace(parts[0]);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(text::TrimSpace(pair.substr(0, eq)));
    std::string val(text::TrimSpace(pair.substr(eq + 1)));
    bool expired = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string attr = text::AsciiToLower(text::TrimSpace(parts[i]));
      if (attr.starts_with("max-age=")) {
        std::string_view n = std::string_view(attr).substr(8);
        if (n.starts_with("-") || n == "0") expired = true;
      }
    }
    if (expired || val.empty()) {
      cookies_.erase(name);
    } else {
      cookies_[name] = val;
    }
  }
}

std::string Client::CookieHeader() const {
  std::vector<std::string> parts;
  for (const auto& [k, v] : cookies_) parts.push_back(k + "=" + v);
  return text::Join(parts, "; ");
}

errs::Status Client::DoRaw(const ctx::Context& c, std::string_view method, std::string_view path,
                           const Json* body, nlohmann::json* target) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.max_response_bytes = kMaxReplyBytes;
  req.headers.Add("Accept", "application/json");
  if (body != nullptr) {
    try {
      req.body = body->dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return errs::Fail(errs::Wrap(errs::New(e.what()), "序列化请求失败"));
    }
    req.headers.Add("Content-Type", "application/json");
  }
  if (!token_.empty()) {
    req.headers.Add("X-Quorel-CLI-Token", token_);
    req.headers.Add("X-ZORV-CLI-Token", token_);
  }
  if (!cookies_.empty()) req.headers.Add("Cookie", CookieHeader());

  auto resp = http_->Do(c, req);
  // The request copy may hold the password of a login.
  WipeSecret(req.body);
  if (!resp) {
    if (httpclient::IsResponseTooLarge(resp.error())) {
      return errs::Fail(DecodeFailure(resp.error()));
    }
    if (httpclient::IsBodyReadFailure(resp.error())) {
      return errs::Fail(errs::Wrap(resp.error(), "读取响应失败"));
    }
    return errs::Fail(errs::Wrap(resp.error(), fmt::format(kConnectFailure, base_url_)));
  }
  KeepCookies(resp->headers);
  if (resp->status < 200 || resp->status > 299) {
    return errs::Fail(errs::New(ErrorText(resp->status, resp->body)));
  }
  if (target == nullptr || resp->body.empty()) return {};
  auto j = jsonx::Parse(resp->body);
  if (!j) return errs::Fail(DecodeFailure(errs::New("invalid JSON")));
  *target = std::move(*j);
  return {};
}

errs::Status Client::EnsureLoggedIn(const ctx::Context& c) {
  if (logged_in_ || text::TrimSpace(password_).empty()) return {};
  Json body = {{"password", password_}};
  nlohmann::json answer;
  auto st = DoRaw(c, "POST", "/api/v1/auth/login", &body, &answer);
  std::string& pw = body["password"].get_ref<std::string&>();
  WipeSecret(pw);
  if (!st) return errs::Fail(errs::Wrap(st.error(), "访问密码验证失败"));
  logged_in_ = true;
  return {};
}

errs::Status Client::Do(const ctx::Context& c, std::string_view method, std::string_view path,
                        const Json* body, nlohmann::json* target) {
  if (auto st = EnsureLoggedIn(c); !st) return st;
  return DoRaw(c, method, path, body, target);
}

errs::Result<Json> Client::DoView(const ctx::Context& c, std::string_view method,
                                  std::string_view path, const Json* body, const Schema& schema) {
  nlohmann::json answer = nlohmann::json::object();
  if (auto st = Do(c, method, path, body, &answer); !st) return errs::Fail(st.error());
  auto view = Project(answer, schema);
  if (!view) return errs::Fail(DecodeFailure(view.error()));
  return view;
}

errs::Result<Json> Client::DoFree(const ctx::Context& c, std::string_view method,
                                  std::string_view path, const Json* body) {
  nlohmann::json answer = nullptr;
  if (auto st = Do(c, method, path, body, &answer); !st) return errs::Fail(st.error());
  return FreeForm(answer);
}

errs::Result<std::vector<Json>> Client::GetList(const ctx::Context& c, std::string_view path,
                                                std::string_view member, const Schema& schema) {
  nlohmann::json answer = nlohmann::json::object();
  if (auto st = Do(c, "GET", path, nullptr, &answer); !st) return errs::Fail(st.error());
  return ListMember(answer, member, schema);
}

errs::Result<std::vector<Json>> Client::ListSources(const ctx::Context& c) {
  return GetList(c, "/api/v1/sources", "sources", SourceSchema());
}

errs::Result<std::vector<Json>> Client::ListZones(const ctx::Context& c) {
  return GetList(c, "/api/v1/zones", "zones", ZoneSchema());
}

errs::Result<std::vector<Json>> Client::ListProviders(const ctx::Context& c) {
  return GetList(c, "/api/v1/providers", "providers", ProviderSchema());
}

errs::Result<std::vector<Json>> Client::ListNodeRecords(const ctx::Context& c) {
  auto all = GetList(c, "/api/v1/dns/records/nodes", "records", NodeRecordSchema());
  if (!all) return all;
  std::vector<Json> out;
  for (auto& r : *all) {
    if (Str(r, "retired_at").empty()) out.push_back(std::move(r));
  }
  return out;
}

errs::Result<std::vector<Json>> Client::ListDDNSRecords(const ctx::Context& c) {
  return GetList(c, "/api/v1/dns/records/ddns", "records", DDNSRecordSchema());
}

errs::Result<std::vector<Json>> Client::ListAllNodes(const ctx::Context& c,
                                                     std::string_view source_id,
                                                     std::optional<bool> online,
                                                     std::string_view search) {
  std::vector<Json> out;
  for (int64_t offset = 0;; offset += 100) {
    httpclient::QueryValues q = {{"limit", "100"}, {"offset", std::to_string(offset)}};
    if (!source_id.empty()) q.emplace_back("source_id", std::string(source_id));
    if (online) q.emplace_back("online", *online ? "true" : "false");
    if (!text::TrimSpace(search).empty()) q.emplace_back("search", Trimmed(search));
    nlohmann::json answer = nlohmann::json::object();
    if (auto st = Do(c, "GET", "/api/v1/nodes?" + httpclient::EncodeQuery(q), nullptr, &answer);
        !st) {
      return errs::Fail(st.error());
    }
    auto page = ListMember(answer, "nodes", NodeSchema());
    if (!page) return page;
    auto totals = Project(answer, {{"total", Kind::kInt}});
    if (!totals) return errs::Fail(DecodeFailure(totals.error()));
    for (auto& n : *page) out.push_back(std::move(n));
    if (page->empty() || static_cast<int64_t>(out.size()) >= Int(*totals, "total")) break;
  }
  return out;
}

std::string RecordBase(const Json& zone) {
  std::string prefix = Str(zone, "record_prefix");
  std::string name = Str(zone, "name");
  return prefix.empty() ? name : prefix + "." + name;
}

errs::Result<Json> Client::ResolveTailscaleSource(const ctx::Context& c, std::string_view ref) {
  auto sources = ListSources(c);
  if (!sources) return errs::Fail(sources.error());
  std::vector<Json> tailnets;
  for (auto& s : *sources) {
    if (Str(s, "type") == "tailscale") tailnets.push_back(std::move(s));
  }
  std::string key = Trimmed(ref);
  if (!key.empty()) {
    for (const auto& s : tailnets) {
      if (Str(s, "id") == key || text::EqualFold(Str(s, "name"), key)) return s;
    }
    return errs::Fail(errs::Newf("未找到名为 {} 的 Tailscale 网络", text::Quote(key)));
  }
  if (tailnets.size() == 1) return tailnets.front();
  if (tailnets.empty()) {
    return errs::Fail(errs::New("尚未连接任何 Tailscale 网络，请先运行 `quorel network add`"));
  }
  return errs::Fail(errs::New("存在多个 Tailscale 网络，请指定网络名称或 ID"));
}

errs::Result<Json> Client::ResolveZone(const ctx::Context& c, std::string_view ref) {
  auto zones = ListZones(c);
  if (!zones) return errs::Fail(zones.error());
  if (zones->empty()) {
    return errs::Fail(errs::New(
        "尚未配置任何域名，请先运行 `quorel domain claim-free` 或 `quorel domain add`"));
  }
  std::string key = text::ToLower(text::TrimSpace(ref));
  if (key.ends_with(".")) key.pop_back();
  if (!key.empty()) {
    for (const auto& z : *zones) {
      if (Str(z, "id") == ref || text::EqualFold(Str(z, "name"), key) ||
          text::EqualFold(RecordBase(z), key)) {
        return z;
      }
    }
    return errs::Fail(errs::Newf("未找到域名 {}，可运行 `quorel domain list` 查看已有域名",
                                 text::Quote(ref)));
  }
  std::vector<const Json*> enabled;
  for (const auto& z : *zones) {
    if (Bool(z, "enabled")) enabled.push_back(&z);
  }
  if (enabled.size() == 1) return *enabled.front();
  if (zones->size() == 1) return zones->front();
  return errs::Fail(errs::New("存在多个域名，请通过 --zone <域名> 指定目标域名"));
}

errs::Result<Json> Client::ResolveNode(const ctx::Context& c, std::string_view ref,
                                       std::string_view network) {
  std::string key = text::ToLower(text::TrimSpace(ref));
  if (key.empty()) return errs::Fail(errs::New("请指定设备主机名或节点 ID"));
  std::string source_id;
  if (!text::TrimSpace(network).empty()) {
    auto src = ResolveTailscaleSource(c, network);
    if (!src) return errs::Fail(src.error());
    source_id = Str(*src, "id");
  }
  auto nodes = ListAllNodes(c, source_id, std::nullopt, "");
  if (!nodes) return errs::Fail(nodes.error());
  std::string trimmed = Trimmed(ref);
  for (const auto& n : *nodes) {
    if (Str(n, "id") == trimmed) return n;
  }
  std::vector<const Json*> matches;
  for (const auto& n : *nodes) {
    if (!Bool(n, "active")) continue;
    std::string display = text::ToLower(Str(n, "display_name"));
    if (display.ends_with(".")) display.pop_back();
    if (text::EqualFold(Str(n, "hostname"), key) || display == key || Str(n, "ipv4") == key) {
      matches.push_back(&n);
    }
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) {
    return errs::Fail(errs::Newf("未找到设备 {}，可运行 `quorel node list` 查看可用设备",
                                 text::Quote(ref)));
  }
  return errs::Fail(errs::Newf(
      "发现 {} 台同名设备 {}，请通过 --network <网络名称> 指定所属 Tailscale 网络",
      matches.size(), text::Quote(ref)));
}

errs::Result<std::string> Client::EnsureWanIPSource(const ctx::Context& c) {
  auto sources = ListSources(c);
  if (!sources) return errs::Fail(sources.error());
  for (const auto& s : *sources) {
    if (!Bool(s, "enabled")) continue;
    auto caps = s.find("capabilities");
    if (caps == s.end() || !caps->is_array()) continue;
    for (const auto& cap : *caps) {
      if (cap.is_string() && cap.get<std::string>() == "public_address") return Str(s, "id");
    }
  }
  for (const auto& s : *sources) {
    if (Str(s, "type") == "wan-ip") return Str(s, "id");
  }
  Json body = {{"type", "wan-ip"},
               {"name", "本机公网 IP"},
               {"enabled", true},
               {"config", {{"ipv4", {{"enabled", true}}}, {"ipv6", {{"enabled", true}}}}}};
  auto created = DoView(c, "POST", "/api/v1/sources", &body, SourceSchema());
  if (!created) return errs::Fail(errs::Wrap(created.error(), "自动创建本机公网 IP 探测源失败"));
  std::string id = Str(*created, "id");
  (void)Do(c, "POST", "/api/v1/sources/" + httpclient::PathEscape(id) + "/sync", nullptr, nullptr);
  return id;
}

}  // namespace cli
