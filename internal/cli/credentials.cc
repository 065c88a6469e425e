#include "internal/cli/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/browser/browser.h"
#include "internal/cli/client.h"
#include "internal/config/config.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

fs::path DirOf(std::string_view path) {
  fs::path dir = fs::path(std::string(path)).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Creates the missing directories down to dir with mode 0700 (owner
// only, whatever the umask); a directory that exists keeps its mode.
void CreatePrivateDirectories(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) ::chmod(it->c_str(), 0700);
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string EncodeRuntimeCredentials(const RuntimeCredentials& creds) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["endpoint"] = creds.endpoint;
  j["token"] = creds.token;
  if (!creds.updated_at.empty()) j["updated_at"] = creds.updated_at;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string EndpointForListen(std::string_view listen) {
  auto url = browser::LocalURL(listen);
  std::string endpoint = url ? TrimTrailingSlashes(*url) : std::string();
  return endpoint.empty() ? std::string(kDefaultEndpoint) : endpoint;
}

std::string SaveRuntimeCredentials(std::string_view database_path, std::string_view listen,
                                   std::string_view token, timeutil::Time now) {
  std::string_view db = text::TrimSpace(database_path);
  std::string_view tok = text::TrimSpace(token);
  if (db.empty() || tok.empty()) return "";
  RuntimeCredentials creds{EndpointForListen(listen), std::string(tok),
                           timeutil::FormatRFC3339Seconds(now)};
  fs::path dir = DirOf(database_path);
  CreatePrivateDirectories(dir);
  fs::path target = dir / std::string(kRuntimeCredentialsFile);
  fs::path tmp = dir / (std::string(kRuntimeCredentialsFile) + ".tmp");
  std::string body = EncodeRuntimeCredentials(creds);
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "";
  ::fchmod(fd, 0600);
  bool ok = WriteAll(fd, body) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // The token copy in the local buffer goes away with it.
  WipeSecret(body);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "";
  }
  return creds.endpoint;
}

std::vector<std::string> RuntimeCredentialCandidates(const env::Env* env) {
  std::vector<std::string> out;
  const std::string file(kRuntimeCredentialsFile);
  if (env != nullptr) {
    if (auto db = env->Lookup("TAMRIK_DATABASE_PATH"); db && !text::TrimSpace(*db).empty()) {
      out.push_back((DirOf(text::TrimSpace(*db)) / file).string());
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  out.push_back(((ec ? fs::path(".") : cwd) / "data" / file).string());
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    fs::path exe_dir = exe.parent_path();
    out.push_back((exe_dir / "data" / file).string());
    out.push_back((exe_dir / ".." / "data" / file).string());
  }
  env::OsEnv os;
  std::string data_dir = config::ResolveDefaultDataDir(env != nullptr ? *env : os);
  if (!text::TrimSpace(data_dir).empty()) {
    out.push_back((fs::path(data_dir) / "data" / file).string());
  }
  return out;
}

bool ReadRuntimeCredentials(const std::string& path, RuntimeCredentials* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = jsonx::Parse(buf.str());
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& j = *parsed;
  auto text_member = [&](const char* name) -> std::string {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string endpoint = TrimTrailingSlashes(std::string(text::TrimSpace(text_member("endpoint"))));
  if (endpoint.empty()) return false;
  out->endpoint = endpoint;
  out->token = std::string(text::TrimSpace(text_member("token")));
  out->updated_at = text_member("updated_at");
  return true;
}

RuntimeCredentials DiscoverRuntimeCredentials(const env::Env* env) {
  for (const auto& path : RuntimeCredentialCandidates(env)) {
    RuntimeCredentials creds;
    if (ReadRuntimeCredentials(path, &creds)) return creds;
  }
  return RuntimeCredentials{std::string(kDefaultEndpoint), "", ""};
}

}  // namespace cli
