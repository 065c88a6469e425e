// The fake hub as a program for shell and browser tests: prints
// "QUOREL_HUB_URL=<url>" and serves on loopback until SIGINT or SIGTERM.
//
// Options: --policy <word> (target-IP policy of claims and of the catalogue
// and heartbeat answers), --max-records <n> (quota of claims), --help.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/testing/fakehub/fakehub.h"

int main(int argc, char** argv) {
  auto opts = fakehub::ParseProgramArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::fprintf(stderr, "fakehub: %s\n\n%.*s", opts.error().Message().c_str(),
                 static_cast<int>(fakehub::kProgramUsage.size()), fakehub::kProgramUsage.data());
    return 2;
  }
  if (opts->help) {
    std::fwrite(fakehub::kProgramUsage.data(), 1, fakehub::kProgramUsage.size(), stdout);
    return 0;
  }
  const std::string& policy = opts->policy;
  const int64_t max_records = opts->max_records;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask
  // and only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fakehub::Hub hub;
  hub.SetClaimDefaults(max_records, policy);
  hub.SetHubPolicy(policy);
  hub.SetCatalog(fakehub::CatalogJSON(policy, max_records));
  if (auto st = hub.Start(); !st) {
    std::fprintf(stderr, "fakehub: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("QUOREL_HUB_URL=%s\n", hub.URL().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  hub.Stop();
  return 0;
}
