// Cost of the web security gate per request, on a manager with a password
// and a full store of logged-out sessions: a valid session cookie from
// another machine, a logged-out one, no cookie, and the command-line token
// from loopback with local protection on. The session benchmarks also run
// on several threads at once (the gate's reads are shared, so the cost per
// request should stay flat as threads are added, up to the free cores).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/webaccess.h"
#include "internal/ctx/ctx.h"

namespace {

constexpr size_t kEndedSessions = 4000;  // below the store's bound of 4096

struct Setup {
  std::shared_ptr<api::WebAccessManager> manager;
  std::string session;     // a valid session token
  std::string logged_out;  // a token whose session was logged out
  std::string cli_token;
};

// One manager for every benchmark (memory only, no database).
const Setup& Shared() {
  static const Setup setup = [] {
    Setup s;
    s.manager = api::WebAccessManager::New(nullptr, logging::Logger());
    api::WebAccessManager::UpdateRequest change;
    change.new_password = "bench-password";
    change.protect_local = true;
    api::WebAccessManager::UpdateOutcome outcome;
    if (auto failed = s.manager->Update(ctx::Context::Background(), change, false, &outcome)) {
      std::fprintf(stderr, "set password: %s\n", failed->message.c_str());
      std::exit(1);
    }
    auto token = [&] {
      auto t = s.manager->IssueSessionToken();
      if (!t) std::exit(1);
      return *t;
    };
    for (size_t i = 0; i + 1 < kEndedSessions; ++i) {
      s.manager->EndSession(ctx::Context::Background(), token());
    }
    s.logged_out = token();
    s.manager->EndSession(ctx::Context::Background(), s.logged_out);
    s.session = token();
    s.cli_token = s.manager->LocalCLIToken();
    if (s.manager->EndedSessions() != kEndedSessions) {
      std::fprintf(stderr, "ended sessions: %zu\n", s.manager->EndedSessions());
      std::exit(1);
    }
    return s;
  }();
  return setup;
}

httpserver::Request Make(std::string remote, httpserver::Headers headers,
                         std::string host = "192.168.1.10:18080") {
  httpserver::Request r;
  r.method = "GET";
  r.path = "/api/v1/nodes";
  r.target = r.path;
  r.remote_addr = std::move(remote);
  r.headers = std::move(headers);
  r.headers.emplace_back("Host", host);
  r.host = host;
  return r;
}

void Run(benchmark::State& state, const httpserver::Request& r, bool want_pass) {
  const Setup& s = Shared();
  for (auto _ : state) {
    auto refused = s.manager->Gate(r);
    if (refused.has_value() == want_pass) {
      state.SkipWithError("unexpected gate answer");
      break;
    }
    benchmark::DoNotOptimize(refused);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GateValidSession(benchmark::State& state) {
  Run(state, Make("10.0.0.5:40000", {{"Cookie", "quorel_session=" + Shared().session}}), true);
}
BENCHMARK(BM_GateValidSession)->ThreadRange(1, 8)->UseRealTime();

void BM_GateLoggedOutSession(benchmark::State& state) {
  Run(state, Make("10.0.0.5:40000", {{"Cookie", "quorel_session=" + Shared().logged_out}}), false);
}
BENCHMARK(BM_GateLoggedOutSession)->ThreadRange(1, 8)->UseRealTime();

void BM_GateNoCookie(benchmark::State& state) {
  Run(state, Make("10.0.0.5:40000", {}), false);
}
BENCHMARK(BM_GateNoCookie);

void BM_GateCommandLineToken(benchmark::State& state) {
  Run(state, Make("127.0.0.1:40000", {{std::string(api::kCLITokenHeader), Shared().cli_token}},
           "127.0.0.1:8080"),
      true);
}
BENCHMARK(BM_GateCommandLineToken);

}  // namespace

BENCHMARK_MAIN();
