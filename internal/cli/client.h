// The connection to a running instance: one HTTP exchange with JSON bodies
// and the token headers, the login with the access password, the list
// operations and the resolution of what a user types into API objects.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/json.h"
#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"

namespace cli {

// Reply bodies are read up to this many bytes.
inline constexpr int64_t kMaxReplyBytes = 10 * 1024 * 1024;

struct ClientOptions {
  std::string url;       // "--url"
  std::string token;     // "--token"
  std::string password;  // "--password"
  std::chrono::nanoseconds timeout{0};  // 0 or less: 30 s
  const env::Env* env = nullptr;
  // The transport; libcurl with the environment's proxies when unset.
  std::shared_ptr<httpclient::Transport> transport;
};

// Overwrites a secret's whole buffer with zero bytes (a write the compiler
// may not leave out); its length stays.
void WipeSecret(std::string& secret);

class Client {
 public:
  // The token and password of options are wiped once copied.
  static errs::Result<std::unique_ptr<Client>> New(ClientOptions options);
  // Wipes the token and the password.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One API exchange after the login (when a password is set). body may be
  // null; target receives the decoded answer and may be null.
  errs::Status Do(const ctx::Context& c, std::string_view method, std::string_view path,
                  const Json* body, nlohmann::json* target);
  // The exchange without the login.
  errs::Status DoRaw(const ctx::Context& c, std::string_view method, std::string_view path,
                     const Json* body, nlohmann::json* target);
  // Logs in once per run when a password is set.
  errs::Status EnsureLoggedIn(const ctx::Context& c);

  // An exchange whose answer is a view of the schema.
  errs::Result<Json> DoView(const ctx::Context& c, std::string_view method, std::string_view path,
                            const Json* body, const Schema& schema);
  // An exchange whose answer is decoded free-form (members sorted).
  errs::Result<Json> DoFree(const ctx::Context& c, std::string_view method, std::string_view path,
                            const Json* body);
  // GET path and the views of its answer's named list.
  errs::Result<std::vector<Json>> GetList(const ctx::Context& c, std::string_view path,
                                          std::string_view member, const Schema& schema);

  errs::Result<std::vector<Json>> ListSources(const ctx::Context& c);
  errs::Result<std::vector<Json>> ListZones(const ctx::Context& c);
  errs::Result<std::vector<Json>> ListProviders(const ctx::Context& c);
  // Node records without the retired ones.
  errs::Result<std::vector<Json>> ListNodeRecords(const ctx::Context& c);
  errs::Result<std::vector<Json>> ListDDNSRecords(const ctx::Context& c);
  // Every device, in pages of 100.
  errs::Result<std::vector<Json>> ListAllNodes(const ctx::Context& c, std::string_view source_id,
                                               std::optional<bool> online,
                                               std::string_view search);

  errs::Result<Json> ResolveTailscaleSource(const ctx::Context& c, std::string_view ref);
  errs::Result<Json> ResolveZone(const ctx::Context& c, std::string_view ref);
  errs::Result<Json> ResolveNode(const ctx::Context& c, std::string_view ref,
                                 std::string_view network);
  // The ID of a public-address source, created (and synchronised) when
  // there is none.
  errs::Result<std::string> EnsureWanIPSource(const ctx::Context& c);

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  // A password that would travel in the clear to another machine.
  bool PasswordInClearToRemote() const;

 private:
  Client() = default;
  void KeepCookies(const httpclient::Headers& headers);
  std::string CookieHeader() const;

  std::string base_url_;
  std::string scheme_;
  std::string host_;
  std::string token_;
  std::string password_;
  bool logged_in_ = false;
  std::unique_ptr<httpclient::Client> http_;
  std::map<std::string, std::string, std::less<>> cookies_;
};

// The record base of a zone: prefix "." name, or the name.
std::string RecordBase(const Json& zone);

}  // namespace cli
