// Starting a program detached on POSIX systems.
#if !defined(_WIN32)

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "internal/browser/browser.h"
#include "internal/text/text.h"

extern char** environ;

namespace browser {

namespace detail_browser {

errs::Error StartError(const std::string& program, int code) {
  std::string why = code == ENOENT ? std::string("executable file not found in $PATH")
                                   : std::error_code(code, std::generic_category()).message();
  return errs::New("exec: " + text::Quote(program) + ": " + why);
}

// Spawns through a short-lived intermediate child: the intermediate runs
// posix_spawnp, reports its result as exit status and ends at once, so the
// program is adopted by init and never lingers as our zombie, and nothing
// of ours waits for it. The intermediate only calls posix_spawnp and
// _exit; everything it needs is prepared before the fork.
class PosixLauncher final : public Launcher {
 public:
  errs::Status Start(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
      return errs::Fail(StartError(program, rc));
    }
    if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return errs::Fail(StartError(program, rc));
    }
    // Standard streams on /dev/null, none of our other descriptors, and a
    // session of its own, away from our terminal and its signals.
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    pid_t intermediate = -1;
    if (rc == 0) {
      intermediate = fork();
      if (intermediate < 0) rc = errno;
    }
    if (intermediate == 0) {
      pid_t pid = 0;
      const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
      _exit(spawned & 0xff);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return errs::Fail(StartError(program, rc));

    int status = 0;
    pid_t waited = -1;
    do {
      waited = waitpid(intermediate, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return errs::Fail(StartError(program, errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return errs::Fail(StartError(program, WIFEXITED(status) ? WEXITSTATUS(status) : EIO));
  }
};

}  // namespace detail_browser

std::unique_ptr<Launcher> NewSystemLauncher() {
  return std::make_unique<detail_browser::PosixLauncher>();
}

}  // namespace browser

#endif  // !defined(_WIN32)
