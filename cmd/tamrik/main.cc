#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "cmd/tamrik/app.h"

int main(int argc, char** argv) {
  // Interrupt and termination end the stop context. The signals are blocked
  // in every thread and taken by one waiting thread, which is joined.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [stop, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<bool> done{false};
  std::thread waiter([&, cancel = cancel] {
    timespec wait{0, 200 * 1000 * 1000};
    while (!done.load()) {
      if (sigtimedwait(&set, nullptr, &wait) > 0) cancel();
    }
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  env::OsEnv env;
  int code = tamrik::Main(std::move(args), env, stop);
  done = true;
  waiter.join();
  return code;
}
