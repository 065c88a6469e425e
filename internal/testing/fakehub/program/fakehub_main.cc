// The fake hub as a program for shell and browser tests: prints
// "QUOREL_HUB_URL=<url>" and serves on loopback until SIGINT or SIGTERM.
//
// Options: --policy <word> (target-IP policy of claims and of the catalogue
// and heartbeat answers), --max-records <n> (quota of claims).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/testing/fakehub/fakehub.h"

int main(int argc, char** argv) {
  std::string policy = "all";
  int64_t max_records = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--policy") {
      policy = argv[i + 1];
    } else if (name == "--max-records") {
      max_records = std::strtoll(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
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
