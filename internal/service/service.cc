/*
 * Carries out the service subcommands and runs the program under a service manager. RunCommand
 * picks a Commands method by the first word; that method reaches the system through the
 * Environment's hooks, opens the service through a Manager and wraps failures in text for the
 * user. Stopping goes through a request followed by a limited polling wait. Handler is the
 * separate running side: Execute starts the program on its own thread and serves the requests that
 * Send queues, and the threads meet through one mutex and condition variable.
 */
#include "internal/service/service.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/text/text.h"
#include "internal/winargs/winargs.h"

namespace service {

namespace {

std::string Quoted() { return text::Quote(kName); }

errs::Error ConnectFailure(const errs::Error& cause) {
  return errs::Wrap(cause,
                    "连接服务管理器失败，请以管理员身份运行 | connect to service manager; "
                    "administrator privileges are required");
}

// One subcommand's view of the system.
class Commands {
 public:
  // Keeps references to both arguments and dereferences environment.out at once, so out must be
  // set and both must outlive this object. RunCommand ensures this with a local copy.
  Commands(const ctx::Context& context, const Environment& environment)
      : context_(context), env_(environment), out_(*environment.out) {}

  errs::Status Install(const std::vector<std::string>& args);
  errs::Status Uninstall();
  errs::Status Enable();
  errs::Status Disable();
  errs::Status Start();
  errs::Status Stop();
  errs::Status Restart();
  errs::Status Status();

 private:
  errs::Result<std::unique_ptr<Manager>> Connect() {
    // An unset hook ends in the same wrapped error as a refused connection, so callers handle one
    // kind of failure.
    if (!env_.connect) return errs::Fail(ConnectFailure(errs::New("no service manager")));
    auto manager = env_.connect();
    if (!manager) return errs::Fail(ConnectFailure(manager.error()));
    return std::move(*manager);
  }

  // The Manager is destroyed when this returns while the Service lives on, so an implementation's
  // Service must not depend on its Manager staying alive.
  errs::Result<std::unique_ptr<Service>> OpenInstalled() {
    auto manager = Connect();
    if (!manager) return errs::Fail(manager.error());
    auto svc = (*manager)->Open(kName);
    if (!svc) {
      return errs::Fail(errs::Wrap(svc.error(),
                                   "服务未注册，请先运行 tamrik service install | service is not "
                                   "installed; run \"tamrik service install\" first"));
    }
    return std::move(*svc);
  }

  // Polls until the service is stopped (or its state cannot be read) for
  // at most the stop limit.
  void WaitForStop(Service& svc) {
    const auto until = ctx::Clock::now() + env_.stop_limit;
    while (true) {
      auto state = svc.QueryState();
      if (!state || *state == kStopped) return;
      // Checked after the state has been read, so the service is queried at least once even with a
      // limit of zero. The default 250ms poll and 15s limit give about 60 queries.
      if (ctx::Clock::now() >= until) return;
      // A true result means the context has ended, which cuts the wait short.
      if (context_.SleepFor(env_.stop_poll)) return;
    }
  }

  // Sends the stop request and waits for the stop; a service that does not
  // run counts as stopped.
  errs::Status StopService(Service& svc) {
    if (auto st = svc.RequestStop(); !st) {
      if (errs::Is(st.error(), ErrNotRunning())) return {};
      return errs::Fail(errs::Wrap(st.error(), "停止服务失败 | stop service"));
    }
    // The wait gives no result: success from here on means that the request was accepted and the
    // wait is over, also when the limit ran out.
    WaitForStop(svc);
    return {};
  }

  // Reads the configuration, changes one field and writes it back, so the command line and the
  // texts stay as installed. The failure text is used for the write step alone.
  errs::Status SetStartType(uint32_t start_type, std::string_view failure) {
    auto svc = OpenInstalled();
    if (!svc) return errs::Fail(svc.error());
    auto config = (*svc)->ReadConfig();
    if (!config) {
      return errs::Fail(errs::Wrap(config.error(), "读取服务配置失败 | read service configuration"));
    }
    config->start_type = start_type;
    if (auto st = (*svc)->WriteConfig(*config); !st) {
      return errs::Fail(errs::Wrap(st.error(), failure));
    }
    // Disabling also stops the service. The start type is written first, so it stays disabled even
    // when the stop then fails.
    if (start_type == kDisabled) {
      if (auto st = StopService(**svc); !st) return st;
    }
    return {};
  }

  const ctx::Context& context_;
  const Environment& env_;
  std::ostream& out_;
};

// Checks everything that can be checked locally before it contacts the service manager: path,
// folders, working directory, then flags. A rejected flag therefore leaves an installed service
// untouched, though folders already created remain. After that it either creates the service or
// updates the existing one, and starts it in both cases.
errs::Status Commands::Install(const std::vector<std::string>& args) {
  if (!env_.executable) return errs::Fail(errs::New("resolve executable path: unknown"));
  auto executable = env_.executable();
  if (!executable) return errs::Fail(errs::Wrap(executable.error(), "resolve executable path"));
  auto split = ExtractWorkdirArg(args);
  if (!split) return errs::Fail(split.error());
  std::string dir = split->workdir;
  // The directory comes from --workdir, else from the default hook, else it is the current
  // directory. It is made absolute because it is stored in the service's command line, and the
  // service manager may start the program from elsewhere.
  if (dir.empty() && env_.default_data_dir) dir = env_.default_data_dir();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  if (ec) {
    return errs::Fail(errs::Wrap(errs::New(ec.message()), "resolve working directory"));
  }
  dir = absolute.lexically_normal().string();
  // Drops one trailing separator: "/srv/a/../q/" is normalised to "/srv/q/" and stored as
  // "/srv/q". The size check keeps a lone "/" intact.
  if (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();

  // Comes before the access hook, which expects the data folders to exist.
  if (auto st = EnsureSharedDataDir(dir); !st) return st;
  if (env_.grant_data_dir_access) env_.grant_data_dir_access(dir);
  // Entered before validation, so the flags are checked with the same working directory that the
  // service is given.
  if (env_.enter_dir) {
    if (auto st = env_.enter_dir(dir); !st) {
      return errs::Fail(errs::Wrap(st.error(), "enter service working directory"));
    }
  }
  if (env_.validate) {
    if (auto st = env_.validate(split->rest); !st) {
      return errs::Fail(errs::Wrap(st.error(), "校验服务参数失败 | validate service flags"));
    }
  }
  auto manager = Connect();
  if (!manager) return errs::Fail(manager.error());

  // The resolved directory goes first and the remaining flags follow in their order: "--x
  // --workdir=/srv/q" is stored as "--workdir", "/srv/q", "--x".
  Config wanted{.executable = *executable,
                .args = {"--workdir", dir},
                .start_type = kAutomatic,
                .display_name = std::string(kDisplayName),
                .description = std::string(kDescription)};
  wanted.args.insert(wanted.args.end(), split->rest.begin(), split->rest.end());

  auto existing = (*manager)->Open(kName);
  // Any failure to open leads to Create, whose own error is then the one reported.
  if (!existing) {
    auto created = (*manager)->Create(kName, wanted);
    if (!created) return errs::Fail(errs::Wrap(created.error(), "创建服务失败 | create service"));
    (void)(*created)->SetRecoveryActions();
    // A failed start does not undo the registration, so the message points to the start subcommand
    // instead of a new install.
    if (auto st = (*created)->Start(); !st) {
      return errs::Fail(errs::Wrap(
          st.error(),
          "Windows 服务已注册但启动失败，请运行 tamrik service start 重试 | Windows service was "
          "registered but failed to start; run \"tamrik service start\" to retry"));
    }
    out_ << fmt::format(
        "已注册并启动 Windows 服务 {}（开机自启，异常退出自动重启）。\n数据目录: {}\n"
        "Registered and started Windows service {} (starts on boot, restarts on failure).\n",
        Quoted(), dir, Quoted());
    return {};
  }

  // A running process keeps its old command line, so the service is stopped before it is updated
  // and started again. A failed stop or failed recovery setup does not end the install. The
  // reference is valid as long as existing is.
  Service& svc = **existing;
  (void)StopService(svc);
  // A configuration that cannot be read is left as it is.
  if (svc.ReadConfig()) {
    // Writes the whole wanted configuration, start type included, so installing over a disabled
    // service makes it automatic again.
    if (auto st = svc.WriteConfig(wanted); !st) {
      return errs::Fail(errs::Wrap(st.error(), "更新服务配置失败 | update service configuration"));
    }
  }
  (void)svc.SetRecoveryActions();
  if (auto st = svc.Start(); !st) {
    return errs::Fail(errs::Wrap(
        st.error(), "Windows 服务已更新但启动失败 | Windows service updated but failed to start"));
  }
  out_ << fmt::format("已更新并启动 Windows 服务 {}。\n数据目录: {}\n", Quoted(), dir);
  return {};
}

errs::Status Commands::Uninstall() {
  auto manager = Connect();
  if (!manager) return errs::Fail(manager.error());
  auto svc = (*manager)->Open(kName);
  if (!svc) {
    // A service that is already gone counts as success, without a message, so uninstall can be
    // repeated.
    if (errs::Is(svc.error(), ErrNotInstalled())) return {};
    return errs::Fail(errs::Wrap(
        svc.error(), "服务未注册或无法访问 | service is not installed or not accessible"));
  }
  // Waits only when the request was accepted. A refusal, such as from a service that is not
  // running, goes straight on to the deletion.
  if ((*svc)->RequestStop()) WaitForStop(**svc);
  if (auto st = (*svc)->Delete(); !st) {
    return errs::Fail(errs::Wrap(st.error(), "删除服务失败 | delete service"));
  }
  out_ << fmt::format("已注销 Windows 服务 {}。| Unregistered Windows service {}.\n", Quoted(),
                      Quoted());
  return {};
}

// Changes the start type only; a stopped service stays stopped until it is started or the machine
// boots.
errs::Status Commands::Enable() {
  if (auto st = SetStartType(kAutomatic, "启用服务开机自启失败 | enable service automatic startup");
      !st) {
    return st;
  }
  out_ << fmt::format("已启用 Windows 服务 {} 的开机自启。| Enabled automatic startup for Windows "
                      "service {}.\n",
                      Quoted(), Quoted());
  return {};
}

errs::Status Commands::Disable() {
  if (auto st =
          SetStartType(kDisabled, "禁用服务开机自启失败 | disable service automatic startup");
      !st) {
    return st;
  }
  out_ << fmt::format("已停止并禁用 Windows 服务 {}。| Stopped and disabled Windows service {}.\n",
                      Quoted(), Quoted());
  return {};
}

errs::Status Commands::Start() {
  auto svc = OpenInstalled();
  if (!svc) return errs::Fail(svc.error());
  auto state = (*svc)->QueryState();
  if (!state) {
    return errs::Fail(errs::Wrap(state.error(), "查询服务状态失败 | query service status"));
  }
  // Only kRunning ends early; every other state, the pending ones included, goes on to a start
  // request.
  if (*state == kRunning) {
    out_ << "服务已在运行。| Service is already running.\n";
    return {};
  }
  if (auto st = (*svc)->Start(); !st) {
    return errs::Fail(errs::Wrap(st.error(), "启动服务失败 | start service"));
  }
  // Start does not wait for the service to run, so this reports an accepted request, not a running
  // program.
  out_ << "服务已启动。| Service started.\n";
  return {};
}

errs::Status Commands::Stop() {
  auto svc = OpenInstalled();
  if (!svc) return errs::Fail(svc.error());
  if (auto st = StopService(**svc); !st) return st;
  out_ << "服务已停止。| Service stopped.\n";
  return {};
}

errs::Status Commands::Restart() {
  auto svc = OpenInstalled();
  if (!svc) return errs::Fail(svc.error());
  // A service that is not running counts as stopped here, so restart also works as a plain start.
  if (auto st = StopService(**svc); !st) return st;
  if (auto st = (*svc)->Start(); !st) {
    return errs::Fail(errs::Wrap(st.error(), "启动服务失败 | start service"));
  }
  out_ << "服务已重启。| Service restarted.\n";
  return {};
}

errs::Status Commands::Status() {
  auto svc = OpenInstalled();
  if (!svc) return errs::Fail(svc.error());
  // State and configuration are both read before anything is printed, so a failure leaves no half
  // report.
  auto state = (*svc)->QueryState();
  if (!state) {
    return errs::Fail(errs::Wrap(state.error(), "查询服务状态失败 | query service status"));
  }
  auto config = (*svc)->ReadConfig();
  if (!config) {
    return errs::Fail(errs::Wrap(config.error(), "读取服务配置失败 | read service configuration"));
  }
  out_ << fmt::format("{} 状态 | runtime: {}\n启动策略 | startup: {}\n", kName, StateLabel(*state),
                      StartTypeLabel(config->start_type));
  return {};
}

}  // namespace

std::string StateLabel(uint32_t state) {
  switch (state) {
    case kStopped:
      return "已停止 | stopped";
    case kStartPending:
      return "启动中 | starting";
    case kStopPending:
      return "停止中 | stopping";
    case kRunning:
      return "运行中 | running";
    case kContinuePending:
      return "恢复中 | resuming";
    case kPausePending:
      return "暂停中 | pausing";
    case kPaused:
      return "已暂停 | paused";
    default:
      return fmt::format("unknown({})", state);
  }
}

std::string StartTypeLabel(uint32_t start_type) {
  switch (start_type) {
    case kAutomatic:
      return "开机自启 | automatic";
    case kManual:
      return "手动 | manual";
    case kDisabled:
      return "已禁用 | disabled";
    default:
      return fmt::format("unknown({})", start_type);
  }
}

// Built on first use and then kept, so each caller gets the same error object and errs::Is has one
// value to look for. Uninstall relies on it to tell an absent service from one that cannot be
// opened.
const errs::Error& ErrNotInstalled() {
  static const errs::Error err = errs::New("the service does not exist");
  return err;
}

// StopService compares against this to treat a refused stop request as a service that is already
// stopped.
const errs::Error& ErrNotRunning() {
  static const errs::Error err = errs::New("the service is not running");
  return err;
}

std::string_view UsageText() {
  return "用法 | Usage:\n"
         "  quorel service install [flags...]   注册、启动系统服务并开机自启 | Register, start, "
         "and enable automatic startup (extra flags are stored with the service)\n"
         "  quorel service uninstall            注销服务 | Unregister the service\n"
         "  quorel service enable               启用开机自启 | Enable automatic startup\n"
         "  quorel service disable              停止服务并禁用开机自启 | Stop and disable "
         "automatic startup\n"
         "  quorel service start                启动服务 | Start via the platform service "
         "manager\n"
         "  quorel service stop                 停止服务 | Stop via the platform service manager\n"
         "  quorel service restart              重启服务 | Restart the service\n"
         "  quorel service status               查看运行与启动状态 | Show runtime and startup "
         "status\n";
}

errs::Status RunCommand(const ctx::Context& context, const std::vector<std::string>& args,
                        const Environment& environment) {
  std::ostream& out = environment.out != nullptr ? *environment.out : std::cout;
  // The caller's environment is const, so a copy takes the filled-in output stream. It is declared
  // before commands, which refers to it.
  Environment env = environment;
  env.out = &out;
  const std::string word = args.empty() ? "" : text::AsciiToLower(text::TrimSpace(args[0]));
  Commands commands(context, env);
  // Skipping the first element is valid here: a non-empty word means that args has one.
  if (word == "install") return commands.Install({args.begin() + 1, args.end()});
  if (word == "uninstall" || word == "remove") return commands.Uninstall();
  if (word == "enable") return commands.Enable();
  if (word == "disable") return commands.Disable();
  if (word == "start") return commands.Start();
  if (word == "stop") return commands.Stop();
  if (word == "restart") return commands.Restart();
  if (word == "status") return commands.Status();
  out << UsageText();
  // Tests args, not word: no argument at all is a plain request for help, while a single blank
  // argument also gives an empty word but fails as unknown.
  if (args.empty()) return {};
  return errs::Fail(errs::Newf("未知的 service 子命令 | unknown service subcommand: {}", word));
}

// Walks the arguments once and overwrites workdir at each match: "--workdir a --x --workdir=b"
// gives rest {"--x"} and workdir "b". Other arguments keep their order.
errs::Result<WorkdirSplit> ExtractWorkdirArg(const std::vector<std::string>& args) {
  WorkdirSplit split;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--workdir") {
      if (i + 1 >= args.size()) return errs::Fail(errs::New("--workdir requires a directory"));
      // Advancing i here consumes the directory too, so it does not end up in rest.
      split.workdir = args[++i];
      continue;
    }
    if (args[i].starts_with("--workdir=")) {
      split.workdir = args[i].substr(std::string_view("--workdir=").size());
      continue;
    }
    split.rest.push_back(args[i]);
  }
  // A blank or empty value becomes the empty string, which Install treats like a missing option.
  split.workdir = std::string(text::TrimSpace(split.workdir));
  return split;
}

std::string BuildServiceBinaryPath(std::string_view executable,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> parts;
  parts.reserve(args.size() + 1);
  parts.emplace_back(executable);
  parts.insert(parts.end(), args.begin(), args.end());
  return winargs::Join(parts);
}

errs::Status EnsureSharedDataDir(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path logs = fs::path(dir) / "data" / "logs";
  std::error_code ec;
  // Existing folders are no error, so a repeated install passes through here and sets the modes
  // again.
  fs::create_directories(logs, ec);
  if (!ec) {
    // Set explicitly because the process's umask can take bits away when folders are created.
    // Replacing the mode also removes access for others. The directory itself keeps its mode; only
    // "data" and "data/logs" are changed.
    constexpr auto mode = fs::perms::owner_all | fs::perms::group_all;
    for (const auto& p : {fs::path(dir) / "data", logs}) {
      fs::permissions(p, mode, fs::perm_options::replace, ec);
      // Stops at the first failure, since a later successful call would clear ec and hide it.
      if (ec) break;
    }
  }
  if (ec) {
    return errs::Fail(errs::Newf("create shared data directory {}: {}", text::Quote(dir),
                                 ec.message()));
  }
  return {};
}

// The data directory and validation hooks capture environment by reference, and out is kept as a
// pointer, so both arguments must outlive the returned Environment.
Environment SystemEnvironment(const env::Env& environment, std::ostream& out) {
  Environment e;
#ifdef _WIN32
  e.connect = [] { return ConnectServiceControlManager(); };
  e.grant_data_dir_access = [](const std::string& dir) { GrantDataDirAccess(dir); };
#else
  e.connect = [] { return ConnectSystemd(SystemdOptions{}); };
  // The folders are made 0770 for the service's account; nothing more to
  // grant.
  e.grant_data_dir_access = [](const std::string&) {};
#endif
  e.executable = []() -> errs::Result<std::string> {
    const std::string path = config::CurrentHost().executable;
    if (path.empty()) return errs::Fail(errs::New("the program's path is unknown"));
    return path;
  };
  e.default_data_dir = [&environment] { return config::ResolveDefaultDataDir(environment); };
  // Changes the working directory of the whole process, so relative paths used afterwards start
  // from dir.
  e.enter_dir = [](const std::string& dir) -> errs::Status {
    std::error_code ec;
    std::filesystem::current_path(dir, ec);
    if (ec) return errs::Fail(errs::New(ec.message()));
    return {};
  };
  e.validate = [&environment](const std::vector<std::string>& flags) -> errs::Status {
    // The loaded configuration is dropped; only whether loading succeeds matters here.
    auto loaded = config::Load(flags, environment);
    if (!loaded) return errs::Fail(loaded.error());
    return {};
  };
  e.out = &out;
  return e;
}

// --- Handler ---

Handler::Handler(RunFunc run, ctx::Duration stop_limit)
    : run_(std::move(run)), stop_limit_(stop_limit) {}

// Blocks until the program's function returns. The join must happen in this body: the thread still
// uses mu_, cv_ and result_, and destroying a joinable std::thread ends the process.
Handler::~Handler() {
  if (task_.joinable()) task_.join();
}

// Requests are kept in order, and one sent before Execute reaches its loop stays queued until
// then. Notifying after the lock is released lets the woken thread take it at once.
void Handler::Send(Control control) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(control);
  }
  cv_.notify_all();
}

// Goes from start pending to running, serves requests until a stop or the program's end, then
// cancels the context and waits for a limited time. Call it once per Handler: result_ is never
// cleared, and assigning a new thread over a joinable task_ ends the process.
uint32_t Handler::Execute(const ReportFunc& report) {
  report(Status{kStartPending, false, 0});
  auto [context, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The context is captured by copy because the thread can outlive this call when the stop limit
  // runs out.
  task_ = std::thread([this, context] {
    errs::Status st = run_(context);
    {
      std::lock_guard lock(mu_);
      // An empty Error stands for success, so a set result_ means that the program has ended and
      // its content tells how.
      result_ = st ? errs::Error() : st.error();
    }
    cv_.notify_all();
  });
  const Status running{kRunning, true, 0};
  report(running);

  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !controls_.empty() || result_.has_value(); });
    // Looked at before the queue, so a program that has ended decides the exit code even when a
    // stop request is waiting.
    if (result_.has_value()) return *result_ ? 1 : 0;
    const Control control = controls_.front();
    controls_.pop_front();
    if (control == Control::kStop || control == Control::kShutdown) break;
    // The callback runs without the lock, so a slow report blocks neither Send nor the program's
    // thread storing its result. Requests other than stop and shutdown are simply answered with
    // the running status.
    lock.unlock();
    report(running);
    lock.lock();
  }
  lock.unlock();
  // Reported before the cancel, so the service manager hears of the pending stop before the
  // program begins to shut down.
  report(Status{kStopPending, false, 0});
  cancel();
  lock.lock();
  // Returns at once if the program has already ended; otherwise gives false when the limit passes
  // without a result, which makes the exit code 1.
  const bool ended = cv_.wait_for(lock, stop_limit_, [&] { return result_.has_value(); });
  if (!ended || *result_) return 1;
  return 0;
}

#ifndef _WIN32
bool StartedByServiceManager() { return false; }

errs::Status RunDispatcher(std::string_view, Handler&) {
  return errs::Fail(errs::New("no service dispatcher on this system"));
}
#endif

}  // namespace service
