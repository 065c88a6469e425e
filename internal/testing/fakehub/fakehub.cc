#include "internal/testing/fakehub/fakehub.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/netip/netip.h"
#include "internal/text/text.h"

namespace fakehub {

const std::string_view kProgramUsage =
    "Usage: fakehub [--policy <word>] [--max-records <n>]\n"
    "\n"
    "A fake free-subdomain hub on 127.0.0.1 (ephemeral port) for tests: prints\n"
    "QUOREL_HUB_URL=<url> on one line and serves until SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --policy <word>     target-IP policy of claims, the catalogue and heartbeat\n"
    "                      answers: all, public or private_tailscale (default all)\n"
    "  --max-records <n>   record quota of claims (default 20)\n"
    "  -h, --help          print this help and exit\n";

errs::Result<ProgramOptions> ParseProgramArgs(const std::vector<std::string>& args) {
  ProgramOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      opts.help = true;
      return opts;
    }
    if (name != "--policy" && name != "--max-records") {
      return errs::Fail(errs::Newf("unknown option {}", name));
    }
    if (i + 1 >= args.size()) return errs::Fail(errs::Newf("{} needs a value", name));
    const std::string& value = args[++i];
    if (name == "--policy") {
      opts.policy = value;
      continue;
    }
    int64_t n = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 0) {
      return errs::Fail(errs::Newf("--max-records needs a whole number, not {}", value));
    }
    opts.max_records = n;
  }
  return opts;
}

std::string CatalogJSON(std::string_view target_ip_policy, int64_t default_quota) {
  return fmt::format(
      R"({{"public_claim_enabled":true,"allow_custom_prefix":true,"target_ip_policy":"{}",)"
      R"("domains":[{{"id":"free-example-test","domain":"free.example.test",)"
      R"("default_quota":{}}}]}})",
      target_ip_policy, default_quota);
}

struct Failure {
  fakehttp::Reply reply;
  int remaining = 1;  // < 0: always
};

struct Hub::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string catalog = CatalogJSON("all", 20);
  std::string default_base_domain = "free.example.test";
  int64_t claim_max_records = 20;
  std::string claim_policy = "all";
  int64_t claim_min_ttl = 0;
  ClaimOptions claim_options;
  std::vector<Lease> leases;
  std::map<std::string, std::string> idempotency;  // key -> token
  std::string announcements = "[]";
  std::string hub_policy;
  std::string manifest;
  std::vector<std::string> heartbeats;
  std::map<std::string, Failure> failures;    // "METHOD path"
  std::map<std::string, std::function<void()>> hooks;  // "METHOD path"
  std::map<std::string, size_t> answered;     // "METHOD path"
  int64_t next_id = 1;

  std::string NextID(std::string_view prefix) {
    return fmt::format("{}{:016x}", prefix, static_cast<uint64_t>(next_id++) * 0x9e3779b97f4a7c15ULL);
  }
  Lease* ByToken(std::string_view token) {
    for (auto& l : leases) {
      if (!token.empty() && l.token == token) return &l;
    }
    return nullptr;
  }
  Lease* ByFQDN(std::string_view fqdn) {
    for (auto& l : leases) {
      if (l.fqdn == fqdn) return &l;
    }
    return nullptr;
  }
};

namespace {

fakehttp::Reply Error(int status, std::string_view message, std::string_view code = "") {
  nlohmann::json j;
  j["error"]["message"] = message;
  if (!code.empty()) j["error"]["code"] = code;
  return fakehttp::Reply::JSON(status, j.dump());
}

std::string RouteKey(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

// The route key a request counts under: record paths share one key.
std::string KeyOf(const fakehttp::Request& r) {
  std::string path = r.path;
  if (path.starts_with("/v1/records/")) path = "/v1/records/";
  return RouteKey(r.method, path);
}

std::string Bearer(const fakehttp::Request& r) {
  std::string auth = r.Header("Authorization");
  if (!auth.starts_with("Bearer ")) return "";
  return std::string(text::TrimSpace(std::string_view(auth).substr(7)));
}

nlohmann::json LeaseJSON(const Lease& l) {
  nlohmann::json j;
  j["lease_id"] = l.lease_id;
  j["fqdn"] = l.fqdn;
  j["base_domain"] = l.base_domain;
  j["prefix"] = l.prefix;
  j["status"] = l.status;
  j["max_records"] = l.max_records;
  j["record_count"] = l.record_count_override.value_or(static_cast<int64_t>(l.records.size()));
  j["min_ttl"] = l.min_ttl;
  j["target_ip_policy"] = l.target_ip_policy;
  return j;
}

nlohmann::json RecordJSON(const Lease& l, const Record& r) {
  nlohmann::json j;
  j["id"] = r.id;
  j["label"] = r.label;
  j["fqdn"] = r.label.empty() ? l.fqdn : r.label + "." + l.fqdn;
  j["type"] = r.type;
  j["value"] = r.value;
  j["ttl"] = r.ttl;
  return j;
}

// Whether the address is one the "private_tailscale" policy is for:
// private ranges, the shared (CGNAT) range Tailscale uses, unique local
// IPv6 and loopback.
bool PrivateOrTailscale(const netip::Addr& a) {
  if (a.IsPrivate() || a.IsLoopback()) return true;
  auto cgnat = netip::ParsePrefix("100.64.0.0/10");
  return cgnat && cgnat->Contains(a);
}

// The policy refusal for a record value, empty when allowed.
std::string PolicyRefusal(const std::string& policy, const std::string& value) {
  auto addr = netip::ParseAddr(value);
  if (!addr) return "";
  bool priv = PrivateOrTailscale(*addr);
  if (policy == "public" && priv) return "当前解析策略仅允许公共互联网 IP 地址";
  if (policy == "private_tailscale" && !priv) return "当前解析策略仅允许私网或 Tailscale IP 地址";
  return "";
}

fakehttp::Reply HandleClaim(Hub::State& s, const fakehttp::Request& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object()) return Error(400, "invalid lease request");
  std::string key = r.Header("Idempotency-Key");
  Lease* lease = nullptr;
  if (!key.empty()) {
    if (auto it = s.idempotency.find(key); it != s.idempotency.end()) lease = s.ByToken(it->second);
  }
  if (lease == nullptr) {
    std::string base = body.value("base_domain", "");
    std::string prefix = body.value("prefix", "");
    if (base.empty()) base = s.default_base_domain;
    if (prefix.empty()) prefix = fmt::format("auto{}", s.next_id);
    std::string fqdn = prefix + "." + base;
    if (s.ByFQDN(fqdn) != nullptr) return Error(409, "该前缀已被占用");
    Lease l;
    l.lease_id = s.NextID("lease_");
    l.token = s.NextID("wpq_");
    l.fqdn = fqdn;
    l.base_domain = base;
    l.prefix = prefix;
    l.max_records = s.claim_max_records;
    l.target_ip_policy = s.claim_policy;
    l.min_ttl = s.claim_min_ttl;
    l.install_id = body.value("install_id", "");
    s.leases.push_back(std::move(l));
    lease = &s.leases.back();
    if (!key.empty()) s.idempotency[key] = lease->token;
  }
  nlohmann::json j;
  j["lease_id"] = lease->lease_id;
  j["fqdn"] = lease->fqdn;
  j["token"] = lease->token;
  j["max_records"] = lease->max_records;
  j["target_ip_policy"] = lease->target_ip_policy;
  if (!s.claim_options.omit_recovery_code) {
    j["recovery_code"] = s.claim_options.recovery_code;
  }
  return fakehttp::Reply::JSON(s.claim_options.status, j.dump());
}

fakehttp::Reply HandleRecords(Hub::State& s, const fakehttp::Request& r, Lease& lease) {
  if (lease.status != "active") return Error(403, "lease is not active");
  if (r.path == "/v1/records" && r.method == "GET") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& rec : lease.records) list.push_back(RecordJSON(lease, rec));
    return fakehttp::Reply::JSON(200, nlohmann::json{{"records", list}}.dump());
  }
  auto body = nlohmann::json::parse(r.body.empty() ? "null" : r.body, nullptr, false);
  auto fill = [&](Record& rec) -> std::optional<fakehttp::Reply> {
    if (!body.is_object()) return Error(400, "invalid record");
    rec.label = body.value("label", "");
    rec.type = text::AsciiToUpper(body.value("type", ""));
    rec.value = body.value("value", "");
    rec.ttl = body.value("ttl", int64_t{0});
    if (rec.type != "A" && rec.type != "AAAA") return Error(400, "unsupported record type");
    if (std::string refusal = PolicyRefusal(lease.target_ip_policy, rec.value); !refusal.empty()) {
      return Error(403, refusal, "IP_POLICY_REJECTED");
    }
    return std::nullopt;
  };
  if (r.path == "/v1/records" && r.method == "POST") {
    Record rec;
    if (auto refused = fill(rec)) return *refused;
    if (std::cmp_greater_equal(lease.records.size(), lease.max_records)) {
      return Error(409, "quota exceeded: 已达到最大解析记录数上限", "QUOTA_EXCEEDED");
    }
    rec.id = s.NextID("rec_");
    lease.records.push_back(rec);
    return fakehttp::Reply::JSON(201, nlohmann::json{{"record", RecordJSON(lease, rec)}}.dump());
  }
  if (r.path.starts_with("/v1/records/")) {
    std::string id = r.path.substr(std::string_view("/v1/records/").size());
    auto it = std::find_if(lease.records.begin(), lease.records.end(),
                           [&](const Record& rec) { return rec.id == id; });
    if (it == lease.records.end()) return Error(404, "record not found");
    if (r.method == "DELETE") {
      lease.records.erase(it);
      return fakehttp::Reply::JSON(200, R"({"deleted":true})");
    }
    if (r.method == "PUT") {
      Record rec = *it;
      if (auto refused = fill(rec)) return *refused;
      *it = rec;
      return fakehttp::Reply::JSON(200, nlohmann::json{{"record", RecordJSON(lease, rec)}}.dump());
    }
  }
  return Error(405, "method not allowed");
}

fakehttp::Reply HubAnswer(const Hub::State& s) {
  nlohmann::json j;
  auto announcements = nlohmann::json::parse(s.announcements, nullptr, false);
  j["announcements"] = announcements.is_discarded() ? nlohmann::json::array() : announcements;
  if (!s.hub_policy.empty()) j["policy"]["target_ip_policy"] = s.hub_policy;
  return fakehttp::Reply::JSON(200, j.dump());
}

fakehttp::Reply Dispatch(Hub::State& s, const fakehttp::Request& r) {
  const std::string key = KeyOf(r);
  if (auto it = s.failures.find(key); it != s.failures.end()) {
    fakehttp::Reply reply = it->second.reply;
    if (it->second.remaining > 0 && --it->second.remaining == 0) s.failures.erase(it);
    return reply;
  }
  if (r.path == "/v1/catalog" && r.method == "GET") {
    return fakehttp::Reply::JSON(200, s.catalog);
  }
  if (r.path == "/v1/leases" && r.method == "POST") return HandleClaim(s, r);
  if (r.path == "/v1/client/heartbeat" && r.method == "POST") {
    s.heartbeats.push_back(r.body);
    return HubAnswer(s);
  }
  if (r.path == "/v1/client/announcements" && r.method == "GET") return HubAnswer(s);
  if (r.path == "/v1/updates/manifest.json" && r.method == "GET") {
    if (s.manifest.empty()) return Error(404, "no manifest");
    return fakehttp::Reply::JSON(200, s.manifest);
  }
  if (r.path == "/v1/leases/current" || r.path == "/v1/records" ||
      r.path.starts_with("/v1/records/")) {
    Lease* lease = s.ByToken(Bearer(r));
    if (lease == nullptr) return Error(401, "无效的访问 Token");
    if (r.path == "/v1/leases/current") {
      if (r.method == "GET") return fakehttp::Reply::JSON(200, LeaseJSON(*lease).dump());
      if (r.method == "DELETE") {
        std::string token = lease->token;
        std::erase_if(s.leases, [&](const Lease& l) { return l.token == token; });
        return fakehttp::Reply::JSON(200, R"({"released":true})");
      }
      return Error(405, "method not allowed");
    }
    return HandleRecords(s, r, *lease);
  }
  return Error(404, "not found");
}

}  // namespace

Hub::Hub() : server_(std::make_unique<fakehttp::Server>()), state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  server_->SetFallback([state](const fakehttp::Request& r) {
    std::function<void()> hook;
    {
      std::lock_guard lock(state->mu);
      if (auto it = state->hooks.find(KeyOf(r)); it != state->hooks.end()) {
        hook = std::move(it->second);
        state->hooks.erase(it);
      }
    }
    if (hook) hook();
    std::lock_guard lock(state->mu);
    fakehttp::Reply reply = Dispatch(*state, r);
    ++state->answered[KeyOf(r)];
    state->cv.notify_all();
    return reply;
  });
}

Hub::~Hub() { Stop(); }

errs::Status Hub::Start() { return server_->Start(); }
void Hub::Stop() { server_->Stop(); }
std::string Hub::URL() const { return server_->URL(); }

void Hub::SetCatalog(std::string json) {
  std::lock_guard lock(state_->mu);
  state_->catalog = std::move(json);
}

void Hub::SetDefaultBaseDomain(std::string base_domain) {
  std::lock_guard lock(state_->mu);
  state_->default_base_domain = std::move(base_domain);
}

void Hub::SetClaimDefaults(int64_t max_records, std::string target_ip_policy, int64_t min_ttl) {
  std::lock_guard lock(state_->mu);
  state_->claim_max_records = max_records;
  state_->claim_policy = std::move(target_ip_policy);
  state_->claim_min_ttl = min_ttl;
}

void Hub::SetClaimOptions(ClaimOptions options) {
  std::lock_guard lock(state_->mu);
  state_->claim_options = std::move(options);
}

std::string Hub::AddLease(Lease lease) {
  std::lock_guard lock(state_->mu);
  if (lease.token.empty()) lease.token = state_->NextID("wpq_");
  if (lease.lease_id.empty()) lease.lease_id = state_->NextID("lease_");
  if (lease.prefix.empty() && lease.base_domain.empty()) {
    if (size_t dot = lease.fqdn.find('.'); dot != std::string::npos && dot > 0) {
      lease.prefix = lease.fqdn.substr(0, dot);
      lease.base_domain = lease.fqdn.substr(dot + 1);
    }
  }
  std::string token = lease.token;
  state_->leases.push_back(std::move(lease));
  return token;
}

std::optional<Lease> Hub::LeaseByToken(std::string_view token) const {
  std::lock_guard lock(state_->mu);
  if (Lease* l = state_->ByToken(token)) return *l;
  return std::nullopt;
}

std::optional<Lease> Hub::LeaseByFQDN(std::string_view fqdn) const {
  std::lock_guard lock(state_->mu);
  if (Lease* l = state_->ByFQDN(fqdn)) return *l;
  return std::nullopt;
}

std::vector<Lease> Hub::Leases() const {
  std::lock_guard lock(state_->mu);
  return state_->leases;
}

void Hub::SetLeaseStatus(std::string_view token, std::string status) {
  std::lock_guard lock(state_->mu);
  if (Lease* l = state_->ByToken(token)) l->status = std::move(status);
}

void Hub::SetLeasePolicy(std::string_view token, std::string policy) {
  std::lock_guard lock(state_->mu);
  if (Lease* l = state_->ByToken(token)) l->target_ip_policy = std::move(policy);
}

void Hub::SetLeaseRecordCount(std::string_view token, std::optional<int64_t> count) {
  std::lock_guard lock(state_->mu);
  if (Lease* l = state_->ByToken(token)) l->record_count_override = count;
}

void Hub::SetAnnouncements(std::string json_array) {
  std::lock_guard lock(state_->mu);
  state_->announcements = std::move(json_array);
}

void Hub::SetHubPolicy(std::string policy) {
  std::lock_guard lock(state_->mu);
  state_->hub_policy = std::move(policy);
}

void Hub::SetManifest(std::string json) {
  std::lock_guard lock(state_->mu);
  state_->manifest = std::move(json);
}

std::vector<std::string> Hub::Heartbeats() const {
  std::lock_guard lock(state_->mu);
  return state_->heartbeats;
}

void Hub::FailNext(std::string method, std::string path, fakehttp::Reply reply, int times) {
  std::lock_guard lock(state_->mu);
  state_->failures[RouteKey(method, path)] = Failure{std::move(reply), times < 1 ? 1 : times};
}

void Hub::FailAlways(std::string method, std::string path, fakehttp::Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->failures[RouteKey(method, path)] = Failure{std::move(reply), -1};
}

void Hub::BeforeNext(std::string method, std::string path, std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->hooks[RouteKey(method, path)] = std::move(hook);
}

void Hub::ClearFailures() {
  std::lock_guard lock(state_->mu);
  state_->failures.clear();
}

std::vector<fakehttp::Request> Hub::Requests() const { return server_->Requests(); }

std::vector<fakehttp::Request> Hub::RequestsFor(std::string_view method,
                                                std::string_view path) const {
  return server_->RequestsFor(method, path);
}

size_t Hub::RequestCount() const { return server_->RequestCount(); }

void Hub::ClearRequests() {
  std::lock_guard lock(state_->mu);
  server_->ClearRequests();
  state_->answered.clear();
}

bool Hub::WaitForRequests(std::string_view method, std::string_view path, size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  const std::string key = RouteKey(method, path);
  return state_->cv.wait_for(lock, timeout, [&] {
    auto it = state_->answered.find(key);
    return it != state_->answered.end() && it->second >= n;
  });
}

}  // namespace fakehub
