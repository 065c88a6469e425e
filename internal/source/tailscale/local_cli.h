// The Tailscale client installed on this machine: finding its executable,
// running "status --json" under a deadline, and the probe that tells the
// user whether the client is installed, running and logged in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"

namespace source::tailscale {

// Largest accepted standard output of the client.
inline constexpr int64_t kMaxCLIOutputBytes = 10 * 1024 * 1024;
// Standard error kept of a failed run.
inline constexpr int64_t kMaxCLIErrorBytes = 64 * 1024;
// Bound on the whole probe.
inline constexpr std::chrono::seconds kProbeTimeout{4};

// The client's executable name searched for when none is configured.
#if defined(_WIN32)
inline constexpr std::string_view kTailscaleExecutable = "tailscale.exe";
#else
inline constexpr std::string_view kTailscaleExecutable = "tailscale";
#endif

// The probe's answer, served as JSON by the local API.
struct LocalCLIProbe {
  bool available = false;     // "available"
  bool running = false;       // "running"
  std::string backend_state;  // "backend_state", omitted when empty
  std::string binary_path;    // "binary_path", omitted when empty
  std::string self_hostname;  // "self_hostname", omitted when empty
  std::string tailnet;        // "tailnet", omitted when empty
  int64_t node_count = 0;     // "node_count", omitted when zero
  std::string message;        // "message", omitted when empty

  friend bool operator==(const LocalCLIProbe&, const LocalCLIProbe&) = default;
};
void to_json(nlohmann::ordered_json& j, const LocalCLIProbe& probe);
void to_json(nlohmann::json& j, const LocalCLIProbe& probe);

// Finds the client. A configured value (trimmed) is looked up as a command:
// a bare name on the absolute entries of PATH, a path only when absolute;
// nothing found fails with "未找到指定的 Tailscale 可执行文件: %s". Without
// one, the client's name is searched on PATH, then "Tailscale\tailscale.exe"
// under %ProgramFiles% and %ProgramFiles(x86)% and the fixed default
// installation path; relative candidates are never used. Nothing found
// fails with "未在本机找到 Tailscale 客户端程序，请确认已安装 Tailscale".
errs::Result<std::string> ResolveTailscaleBinary(std::string_view configured,
                                                 const env::Env& environment);

// Runs the executable with the arguments as a child bound to the context
// (no window, no shell) and returns its standard output. A failed run
// gives the context's error when the context ended, else the process
// failure followed by ": " and its trimmed standard error (when there is
// any). More than 10 MiB of output fails with "tailscale CLI status output
// exceeds maximum size".
errs::Result<std::string> DefaultRunCLI(const ctx::Context& context, const std::string& executable,
                                        const std::vector<std::string>& args);

struct ProbeOptions {
  // The environment searched for the client; null is the process
  // environment.
  std::shared_ptr<const env::Env> environment;
  ctx::Duration timeout = kProbeTimeout;
};

// Checks the local client: found, answering, and in which state. Never
// fails: every problem is told in Message.
LocalCLIProbe ProbeLocalCLI(const ctx::Context& context, const ProbeOptions& options = {});

}  // namespace source::tailscale
