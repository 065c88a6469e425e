#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "cmd/tamrik/app.h"

namespace {

// The write end of the pipe that carries signals to the waiting thread.
// Set once before the handler is installed; read only by the handler.
int signal_pipe_write = -1;

// What a byte on the pipe means: a signal arrived, or the program ends.
constexpr char kSignalByte = 1;
constexpr char kExitByte = 0;

void OnSignal(int) {
  const int saved = errno;
  (void)!write(signal_pipe_write, &kSignalByte, 1);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  // Interrupt and termination end the stop context. The signals are blocked
  // in every thread this program starts; a handler passes them through a
  // pipe to one waiting thread, which is joined. Threads that libraries
  // start on their own (with the signals open) run the same handler, so a
  // signal never ends the process behind the stop context's back.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write = fds[1];

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

  auto [stop, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The waiting thread sleeps in read until a byte arrives: a signal's, or
  // the exit byte that main writes when the program ends. done covers a
  // pipe too full to take the exit byte: the thread then still wakes for
  // the bytes already in it.
  std::atomic<bool> done{false};
  std::thread waiter([&, cancel = cancel, read_end = fds[0]] {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    char bytes[64];
    while (!done.load()) {
      ssize_t n = read(read_end, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (std::find(bytes, bytes + n, kSignalByte) != bytes + n) cancel();
      if (std::find(bytes, bytes + n, kExitByte) != bytes + n) break;
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  env::OsEnv env;
  int code = tamrik::Main(std::move(args), env, stop);
  done = true;
  while (write(fds[1], &kExitByte, 1) < 0 && errno == EINTR) {
  }
  waiter.join();
  return code;
}
