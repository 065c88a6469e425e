// Many clients at once over one backend, each request under a context of
// its own as the server gives it: writes and reads never share the
// database connection, no answer is a 500, and every acknowledged write is
// there at the end.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/ctx/ctx.h"
#include "internal/testing/apibackend/apibackend.h"

namespace api {
namespace {

// The body is a discarded JSON value, not an exception, when the answer is not valid JSON.
struct Answer {
  int status = 0;
  nlohmann::json body;
};

// One request as the server hands it over: with a cancellable context.
Answer Call(apibackend::Backend& backend, std::string method, std::string target,
            const nlohmann::json& body = nullptr) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // A null body is sent as an empty string, because dumping it would send the text "null".
  httpserver::Request r =
      apibackend::NewRequest(std::move(method), std::move(target), body.is_null() ? "" : body.dump());
  r.context = c;
  httpserver::Response w = backend.handler().Serve(r);
  // Parsing with exceptions off matters in the worker threads, where an uncaught throw would end
  // the whole process.
  Answer out{w.status, nlohmann::json::parse(w.body, nullptr, false)};
  return out;
}

// Returns the new ID, or an empty string after a failed create or an answer without an ID.
std::string Created(apibackend::Backend& backend, const std::string& path, const nlohmann::json& body) {
  Answer a = Call(backend, "POST", path, body);
  EXPECT_EQ(a.status, 201) << path << ": " << a.body.dump();
  return a.status == 201 ? a.body.value("id", "") : "";
}

// The last argument names the array in the answer that holds the items. A status other than 200
// ends early with an empty set, since an error body has no such list to walk.
std::set<std::string> IDs(apibackend::Backend& backend, const std::string& path, const char* list) {
  std::set<std::string> out;
  Answer a = Call(backend, "GET", path);
  EXPECT_EQ(a.status, 200) << path;
  if (a.status != 200) return out;
  for (const auto& item : a.body[list]) out.insert(item["id"].get<std::string>());
  return out;
}

TEST(ApiParallel, WritesAndReadsTogetherLoseNothing) {
  auto backend = apibackend::Backend::Start();
  ASSERT_TRUE(backend) << backend.error().Message();
  apibackend::Backend& b = **backend;
  std::string provider = Created(b, "/api/v1/providers",
                                 {{"name", "cf"}, {"type", "cloudflare"}, {"api_token", "t"}, {"enabled", true}});
  std::string zone =
      Created(b, "/api/v1/zones", {{"provider_id", provider}, {"name", "example.test"}, {"enabled", true}});
  std::string wan = Created(b, "/api/v1/sources",
                            {{"type", "wan-ip"},
                             {"name", "wan"},
                             {"config", {{"ipv4", {{"enabled", true}}}, {"ipv6", {{"enabled", false}}}}},
                             {"enabled", true}});
  // The workers need both IDs for their DDNS records, so a failed setup stops here and does not
  // turn into many misleading failures.
  ASSERT_FALSE(zone.empty() || wan.empty());

  constexpr int kThreads = 8;
  // Thirty rounds take each client through the five operations six times. Over 8 clients that
  // makes 48 DDNS records and 48 providers when all succeed.
  constexpr int kRounds = 30;
  // The vectors get their full size before any thread starts, and each client writes only to its
  // own slot, so no lock is needed.
  std::vector<std::vector<std::string>> records(kThreads);
  std::vector<std::vector<std::string>> providers(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The client number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      auto check = [&](const Answer& a, int want, std::string_view what) {
        // Only the first failure of a client is kept, as later ones may merely follow from it.
        if (a.status != want && failures[t].empty()) {
          failures[t] = fmt::format("{}: {} {}", what, a.status, a.body.dump());
        }
        return a.status == want;
      };
      for (int r = 0; r < kRounds; ++r) {
        // Adding the client number staggers the work, so writes and reads overlap: in round 0,
        // clients 0 to 4 each do a different operation.
        switch ((t + r) % 5) {
          case 0: {
            Answer a = Call(b, "POST", "/api/v1/dns/records/ddns",
                            {{"source_id", wan},
                             {"zone_id", zone},
                             {"record_name", fmt::format("h{}-{}", t, r)},
                             {"record_type", "A"},
                             {"enabled", true}});
            // An ID counts as acknowledged only after a 201. The names contain client and round,
            // so no two creates collide.
            if (check(a, 201, "create DDNS record")) records[t].push_back(a.body["id"]);
            break;
          }
          case 1: {
            Answer a = Call(b, "POST", "/api/v1/providers",
                            {{"name", fmt::format("p{}-{}", t, r)},
                             {"type", "cloudflare"},
                             {"api_token", "t"},
                             {"enabled", true}});
            if (check(a, 201, "create provider")) providers[t].push_back(a.body["id"]);
            break;
          }
          case 2:
            check(Call(b, "GET", "/api/v1/health"), 200, "health");
            check(Call(b, "GET", "/health/ready"), 200, "ready");
            break;
          case 3:
            check(Call(b, "GET", "/api/v1/dns/records/ddns"), 200, "list DDNS records");
            break;
          case 4:
            check(Call(b, "GET", "/api/v1/providers"), 200, "list providers");
            check(Call(b, "GET", "/api/v1/zones"), 200, "list zones");
            break;
        }
      }
    });
  }
  // The slots may be read only after the joins, which make the clients' writes visible to this
  // thread.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "client " << t;

  std::set<std::string> listed_records = IDs(b, "/api/v1/dns/records/ddns", "records");
  std::set<std::string> listed_providers = IDs(b, "/api/v1/providers", "providers");
  size_t acknowledged = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& id : records[t]) EXPECT_TRUE(listed_records.contains(id)) << "record " << id;
    for (const auto& id : providers[t]) EXPECT_TRUE(listed_providers.contains(id)) << "provider " << id;
    acknowledged += records[t].size();
  }
  // The records must match exactly, so one stored without an acknowledgement fails as well.
  // Providers are checked for presence only, since their list also holds the one created during
  // setup.
  EXPECT_EQ(listed_records.size(), acknowledged);
}

}  // namespace
}  // namespace api
