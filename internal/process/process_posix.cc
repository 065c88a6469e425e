// Run on POSIX systems: posix_spawn into a process group of its own, one
// poll loop over both output pipes, a wake-up pipe for cancellation and a
// pidfd (or a non-reaping wait) for the child's exit. No threads.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/process/process.h"
#include "internal/text/text.h"

extern char** environ;

namespace process {

namespace detail_process {

// Closes a descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The pipe a cancellation writes into to wake the poll loop. Shared with
// the cancel callback, which may run after the loop has finished.
struct WakePipe {
  Fd read_end;
  Fd write_end;
};

errs::Error StartError(const std::string& path, int code) {
  return errs::New(fmt::format("start {}: {}", text::Quote(path),
                               std::error_code(code, std::generic_category()).message()));
}

bool MakePipe(Fd& read_end, Fd& write_end, int* error_code) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error_code = errno;
    return false;
  }
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

// Owns the spawn attributes and file actions.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input on /dev/null, the two pipes as standard output and
  // error, nothing else inherited, a process group of its own, default
  // signal dispositions and an empty signal mask.
  int Prepare(int stdout_fd, int stderr_fd) {
    if (!actions_ok_ || !attributes_ok_) return ENOMEM;
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, stderr_fd, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes_, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, sig);
    }
    sigset_t mask;
    sigemptyset(&mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &mask);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

int OpenPidFd(pid_t pid) {
#if defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Whether the child has ended, without reaping it: its process ID (and
// with it the process group) stays reserved until waitpid.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return rc == 0 && info.si_pid == pid;
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The poll timeout until the context's deadline, at most cap_ms (-1: no
// cap).
int PollTimeout(const ctx::Context& context, int cap_ms) {
  int timeout = cap_ms;
  if (auto left = context.Remaining()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    const int bounded = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
  }
  return timeout;
}

// Reads what is available from fd into buffer; false once the stream has
// ended or failed.
bool Drain(int fd, LimitedBuffer& buffer) {
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.Write(std::string_view(chunk, static_cast<size_t>(n)));
      // One read per wake-up keeps both streams moving.
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace detail_process

errs::Result<Completion> Run(const ctx::Context& context, const Command& command) {
  using namespace detail_process;
  if (!IsAbsolutePath(command.path)) {
    return errs::Fail(errs::New(
        fmt::format("start {}: executable path must be absolute", text::Quote(command.path))));
  }
  if (errs::Error err = context.Err()) return errs::Fail(err);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 1);
  argv_storage.push_back(command.path);
  argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (std::string& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (command.environment) {
    env_storage = *command.environment;
    envp.reserve(env_storage.size() + 1);
    for (std::string& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  Fd out_read, out_write, err_read, err_write;
  auto wake = std::make_shared<WakePipe>();
  int code = 0;
  if (!MakePipe(out_read, out_write, &code) || !MakePipe(err_read, err_write, &code) ||
      !MakePipe(wake->read_end, wake->write_end, &code)) {
    return errs::Fail(StartError(command.path, code));
  }
  ::fcntl(wake->read_end.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(wake->write_end.get(), F_SETFL, O_NONBLOCK);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    code = setup.Prepare(out_write.get(), err_write.get());
    if (code == 0) {
      code = ::posix_spawn(&pid, command.path.c_str(), setup.actions(), setup.attributes(),
                           argv.data(), command.environment ? envp.data() : environ);
    }
  }
  out_write.Close();
  err_write.Close();
  if (code != 0) return errs::Fail(StartError(command.path, code));

  const uint64_t registration = context.OnCancel([wake] {
    const char byte = 1;
    if (wake->write_end.valid()) (void)!::write(wake->write_end.get(), &byte, 1);
  });

  Fd pid_fd(OpenPidFd(pid));
  LimitedBuffer out(command.max_stdout_bytes);
  LimitedBuffer err(command.max_stderr_bytes);
  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  errs::Error ended;

  while (out_open || err_open || !exited) {
    if (errs::Error done = context.Err()) {
      ended = done;
      break;
    }
    std::vector<pollfd> fds;
    fds.push_back({wake->read_end.get(), POLLIN, 0});
    int out_index = -1, err_index = -1, pid_index = -1;
    if (out_open) {
      out_index = static_cast<int>(fds.size());
      fds.push_back({out_read.get(), POLLIN, 0});
    }
    if (err_open) {
      err_index = static_cast<int>(fds.size());
      fds.push_back({err_read.get(), POLLIN, 0});
    }
    if (!exited && pid_fd.valid()) {
      pid_index = static_cast<int>(fds.size());
      fds.push_back({pid_fd.get(), POLLIN, 0});
    }
    // Without a pidfd the exit is looked for every few milliseconds once
    // the streams are closed.
    const int cap = (!exited && !pid_fd.valid() && !out_open && !err_open) ? 10 : -1;
    const int rc = ::poll(fds.data(), fds.size(), PollTimeout(context, cap));
    if (rc < 0) {
      if (errno == EINTR) continue;
      ended = errs::New(fmt::format("wait for {}: {}", text::Quote(command.path),
                                    std::error_code(errno, std::generic_category()).message()));
      break;
    }
    if (fds[0].revents != 0) {
      char sink[64];
      while (::read(wake->read_end.get(), sink, sizeof sink) > 0) {
      }
    }
    constexpr short kReady = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    if (out_index >= 0 && (fds[out_index].revents & kReady) != 0) {
      out_open = Drain(out_read.get(), out);
    }
    if (err_index >= 0 && (fds[err_index].revents & kReady) != 0) {
      err_open = Drain(err_read.get(), err);
    }
    if (pid_index >= 0) {
      if ((fds[pid_index].revents & kReady) != 0) exited = true;
    } else if (!exited && !out_open && !err_open) {
      exited = HasExited(pid);
    }
  }

  context.Unregister(registration);
  out_read.Close();
  err_read.Close();

  if (ended) {
    // The child is not reaped yet, so its process group cannot have been
    // handed to anyone else.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    Reap(pid);
    return errs::Fail(ended);
  }

  const int status = Reap(pid);
  Completion completion;
  if (status < 0) {
    return errs::Fail(errs::New(fmt::format("wait for {}: {}", text::Quote(command.path),
                                            std::error_code(errno, std::generic_category()).message())));
  }
  if (WIFEXITED(status)) {
    completion.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    completion.exit_code = -1;
    completion.signal = WTERMSIG(status);
  }
  completion.stdout_total = out.total();
  completion.stderr_total = err.total();
  completion.stdout_data = out.Take();
  completion.stderr_data = err.Take();
  return completion;
}

}  // namespace process

#endif  // !defined(_WIN32)
