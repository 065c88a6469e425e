#include "internal/source/tailscale/local_cli.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/process/process.h"
#include "internal/source/tailscale/devices.h"
#include "internal/source/tailscale/tailscale.h"
#include "internal/text/text.h"

namespace source::tailscale {

namespace detail_tailscale_local {

std::vector<std::string> StatusArgs() { return {"status", "--json"}; }

// The installation folders of the client, in the order they are tried.
std::vector<std::string> InstallCandidates(const env::Env& environment) {
  std::vector<std::string> out;
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const std::string root = environment.Get(variable);
    if (root.empty()) continue;
    out.push_back(process::JoinPath(process::JoinPath(root, "Tailscale"), "tailscale.exe"));
  }
  out.emplace_back("C:\\Program Files\\Tailscale\\tailscale.exe");
  return out;
}

template <typename Json>
void ProbeToJson(Json& j, const LocalCLIProbe& probe) {
  j = Json::object();
  j["available"] = probe.available;
  j["running"] = probe.running;
  if (!probe.backend_state.empty()) j["backend_state"] = probe.backend_state;
  if (!probe.binary_path.empty()) j["binary_path"] = probe.binary_path;
  if (!probe.self_hostname.empty()) j["self_hostname"] = probe.self_hostname;
  if (!probe.tailnet.empty()) j["tailnet"] = probe.tailnet;
  if (probe.node_count != 0) j["node_count"] = probe.node_count;
  if (!probe.message.empty()) j["message"] = probe.message;
}

std::string TrimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace detail_tailscale_local

void to_json(nlohmann::ordered_json& j, const LocalCLIProbe& probe) {
  detail_tailscale_local::ProbeToJson(j, probe);
}

void to_json(nlohmann::json& j, const LocalCLIProbe& probe) {
  detail_tailscale_local::ProbeToJson(j, probe);
}

errs::Result<std::string> ResolveTailscaleBinary(std::string_view configured,
                                                 const env::Env& environment) {
  const std::string trimmed(text::TrimSpace(configured));
  if (!trimmed.empty()) {
    if (auto found = process::LookPath(trimmed, environment)) return found;
    if (process::IsAbsolutePath(trimmed) && process::IsRegularFile(trimmed)) return trimmed;
    return errs::Fail(errs::New("未找到指定的 Tailscale 可执行文件: " + trimmed));
  }
  if (auto found = process::LookPath(kTailscaleExecutable, environment); found && !found->empty()) {
    return found;
  }
  for (const std::string& candidate : detail_tailscale_local::InstallCandidates(environment)) {
    if (process::IsAbsolutePath(candidate) && process::IsRegularFile(candidate)) return candidate;
  }
  return errs::Fail(errs::New("未在本机找到 Tailscale 客户端程序，请确认已安装 Tailscale"));
}

errs::Result<std::string> DefaultRunCLI(const ctx::Context& context, const std::string& executable,
                                        const std::vector<std::string>& args) {
  process::Command command;
  command.path = executable;
  command.args = args;
  command.max_stdout_bytes = static_cast<size_t>(kMaxCLIOutputBytes) + 1;
  command.max_stderr_bytes = static_cast<size_t>(kMaxCLIErrorBytes);
  auto done = process::Run(context, command);
  if (!done) {
    if (errs::Error ended = context.Err()) return errs::Fail(ended);
    return errs::Fail(done.error());
  }
  if (!done->Success()) {
    if (errs::Error ended = context.Err()) return errs::Fail(ended);
    errs::Error failure = done->ExitErr();
    const std::string_view stderr_text = text::TrimSpace(done->stderr_data);
    if (stderr_text.empty()) return errs::Fail(failure);
    return errs::Fail(errs::WrapWithMessage(
        failure, fmt::format("{}: {}", failure.Message(), stderr_text)));
  }
  if (done->stdout_data.size() > static_cast<size_t>(kMaxCLIOutputBytes)) {
    return errs::Fail(errs::New("tailscale CLI status output exceeds maximum size"));
  }
  return std::move(done->stdout_data);
}

errs::Result<Source::LocalListing> Source::ListLocalCLINodes(const ctx::Context& context) const {
  errs::Result<std::string> output;
  if (command_func_) {
    output = command_func_(context, cli_binary_, detail_tailscale_local::StatusArgs());
  } else {
    auto path = ResolveTailscaleBinary(cli_binary_, *options_.environment);
    if (!path) return errs::Fail(apperror::New(apperror::kPermanentProvider, path.error()));
    output = DefaultRunCLI(context, *path, detail_tailscale_local::StatusArgs());
  }
  if (!output) {
    if (errs::Error ended = context.Err()) return errs::Fail(ended);
    return errs::Fail(
        apperror::New(apperror::kTemporary, errs::Wrap(output.error(), "调用本机 Tailscale 失败")));
  }
  auto status = DecodeLocalStatus(*output);
  if (!status) {
    return errs::Fail(apperror::New(apperror::kPermanentProvider,
                                    errs::Wrap(status.error(), "解析本机 Tailscale 状态失败")));
  }
  const std::string state(text::TrimSpace(status->backend_state));
  if (state == "Running") {
    LocalListing listing;
    listing.nodes = ExtractNodesFromLocalStatus(*status);
    listing.candidates = CountLocalCandidates(*status);
    return listing;
  }
  if (state == "Stopped") {
    return errs::Fail(apperror::New(
        apperror::kTemporary,
        "本机 Tailscale 当前处于已断开（Stopped）状态，已暂停同步以保护现有解析记录"));
  }
  if (state == "NeedsLogin" || state == "NeedsMachineAuth") {
    return errs::Fail(apperror::New(apperror::kPermanentProvider,
                                    "本机 Tailscale 尚未登录授权，请先在 Tailscale 客户端完成登录"));
  }
  return errs::Fail(apperror::Newf(apperror::kTemporary, "本机 Tailscale 未处于运行状态（当前状态: {}）",
                                   state.empty() ? std::string("未知") : state));
}

LocalCLIProbe ProbeLocalCLI(const ctx::Context& context, const ProbeOptions& options) {
  auto [limited, cancel] = ctx::WithTimeout(context, options.timeout);
  struct CancelGuard {
    ctx::CancelFunc cancel;
    ~CancelGuard() { cancel(); }
  } guard{cancel};

  std::shared_ptr<const env::Env> environment = options.environment;
  if (!environment) environment = std::make_shared<env::OsEnv>();

  LocalCLIProbe probe;
  auto path = ResolveTailscaleBinary("", *environment);
  if (!path) {
    probe.message = "未在本机检测到 Tailscale 客户端，请安装 Tailscale 或改用 OAuth 客户端";
    return probe;
  }
  probe.available = true;
  probe.binary_path = *path;
  auto output = DefaultRunCLI(limited, *path, detail_tailscale_local::StatusArgs());
  if (!output) {
    probe.message = "已检测到 Tailscale 客户端，但守护进程尚未启动或无法连接";
    return probe;
  }
  auto status = DecodeLocalStatus(*output);
  if (!status) {
    probe.message = "无法解析本机 Tailscale 状态输出";
    return probe;
  }
  probe.backend_state = std::string(text::TrimSpace(status->backend_state));
  if (status->self) {
    if (auto host = PeerHostname(*status->self)) probe.self_hostname = *host;
  }
  probe.tailnet = detail_tailscale_local::TrimDots(text::TrimSpace(status->magic_dns_suffix));
  const std::string& state = probe.backend_state;
  if (state == "Running") {
    probe.running = true;
    probe.node_count = static_cast<int64_t>(ExtractNodesFromLocalStatus(*status).size());
  } else if (state == "NeedsLogin") {
    probe.message = "本机 Tailscale 尚未登录，请先在 Tailscale 客户端完成登录";
  } else if (state == "Stopped") {
    probe.message = "本机 Tailscale 当前已断开连接，请先开启连接";
  } else {
    probe.message = fmt::format("本机 Tailscale 当前状态为 {}，请先登录并开启连接", state);
  }
  return probe;
}

}  // namespace source::tailscale
