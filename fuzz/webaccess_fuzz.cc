// The web security gate on outside headers (Origin, Host, Cookie with the
// session token, the command-line token), the address checks, and the
// stored web-access configuration reader. The input is split at line
// feeds into: remote address, method, path, Host, Origin, Cookie, token
// header, configuration document.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/webaccess.h"

namespace api::detail_webaccess {
// The stored configuration reader (webaccess.cc).
bool ReadConfig(std::string_view document, WebAccessConfig* cfg);
}  // namespace api::detail_webaccess

namespace {

std::shared_ptr<api::WebAccessManager> NewManager() {
  auto m = api::WebAccessManager::New(nullptr, logging::Logger());
  api::WebAccessManager::UpdateRequest change;
  change.listen_addr = "127.0.0.1:18601";
  change.protect_local = true;
  change.new_password = "secret1";
  api::WebAccessManager::UpdateOutcome outcome;
  if (m->Update(ctx::Context::Background(), change, false, &outcome)) __builtin_trap();
  return m;
}

std::vector<std::string_view> Fields(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<api::WebAccessManager>* manager =
      new std::shared_ptr<api::WebAccessManager>(NewManager());  // lives for the process
  auto f = Fields(std::string_view(reinterpret_cast<const char*>(data), size), 8);

  httpserver::Request r;
  r.remote_addr = std::string(f[0]);
  r.method = f[1].empty() ? "GET" : std::string(f[1]);
  r.path = std::string(f[2]);
  r.target = r.path;
  r.host = std::string(f[3]);
  r.headers.emplace_back("Host", std::string(f[3]));
  if (!f[4].empty()) r.headers.emplace_back("Origin", std::string(f[4]));
  if (!f[5].empty()) r.headers.emplace_back("Cookie", std::string(f[5]));
  if (!f[6].empty()) r.headers.emplace_back(std::string(api::kCLITokenHeader), std::string(f[6]));
  (void)(*manager)->Gate(r);
  (void)(*manager)->IsAuthenticated(r);
  (void)(*manager)->VerifySessionToken(f[5]);

  (void)api::webaccess::IsLoopbackRemoteAddr(f[0]);
  (void)api::webaccess::IsAllowedLoopbackHost(f[3]);
  (void)api::webaccess::IsSameOrigin(f[4], f[3]);
  (void)api::webaccess::IsProtectedAPIPath(f[2]);
  (void)api::webaccess::ValidateRemoteListenAddr(f[3], "127.0.0.1:18080");

  api::WebAccessConfig cfg;
  (void)api::detail_webaccess::ReadConfig(f[7], &cfg);
  return 0;
}
