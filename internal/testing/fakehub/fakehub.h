// A fake free-subdomain hub for tests: a loopback HTTP server that speaks
// the hub protocol the backend uses.
//
// It serves the catalogue, lease claims (with idempotency keys), the
// current lease of a bearer token (read and release), the lease's records
// for the free-subdomain adapter (list, create, update, delete, with the
// record quota and the target-IP policy enforced), the client heartbeat and
// announcements, and an update manifest. Every request is logged; failures
// are scripted per route; tests wait for a request to arrive instead of
// sleeping.
//
// Start it in-process (Start, then URL) or through the standalone program
// "fakehub", which prints "QUOREL_HUB_URL=<url>" on one line and serves
// until it receives SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace fakehub {

// A catalogue of the one base domain "free.example.test" (ID
// "free-example-test") with public claims and custom prefixes allowed, the
// given target-IP policy and default quota.
std::string CatalogJSON(std::string_view target_ip_policy, int64_t default_quota);

// One record of a lease.
struct Record {
  std::string id;
  std::string label;  // "" for the subdomain itself
  std::string type;
  std::string value;
  int64_t ttl = 0;
};

// One lease as the hub keeps it.
struct Lease {
  std::string lease_id;
  std::string token;
  std::string fqdn;
  std::string base_domain;
  std::string prefix;
  std::string status = "active";
  int64_t max_records = 20;
  int64_t min_ttl = 0;
  std::string target_ip_policy = "all";
  std::string install_id;
  // When set, the lease answers this count instead of its records' number.
  std::optional<int64_t> record_count_override;
  std::vector<Record> records;
};

// How a claim answers the recovery code.
struct ClaimOptions {
  // Leave "recovery_code" out of the answer.
  bool omit_recovery_code = true;
  // When not empty (and not omitted), the recovery code to answer as is.
  std::string recovery_code;
  // The status of a successful claim (200 or 201).
  int status = 201;
};

// The options of the standalone program.
struct ProgramOptions {
  // Print the usage and exit instead of serving.
  bool help = false;
  std::string policy = "all";
  int64_t max_records = 20;
};

// The standalone program's usage text.
extern const std::string_view kProgramUsage;

// Reads the standalone program's arguments (without the program's name);
// an unknown option, a missing value or a count that is not a whole
// non-negative number fails.
errs::Result<ProgramOptions> ParseProgramArgs(const std::vector<std::string>& args);

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Binds 127.0.0.1 on an ephemeral port.
  errs::Status Start();
  // Stops serving and joins every thread; safe to call twice.
  void Stop();
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // The catalogue answered to GET /v1/catalog (a JSON text). Default:
  // CatalogJSON("all", 20).
  void SetCatalog(std::string json);
  // The base domain used when a claim names none.
  void SetDefaultBaseDomain(std::string base_domain);
  // max_records, target_ip_policy and min_ttl of later claims.
  void SetClaimDefaults(int64_t max_records, std::string target_ip_policy, int64_t min_ttl = 0);
  void SetClaimOptions(ClaimOptions options);

  // Adds a lease directly (its token and lease_id are made when empty);
  // returns the token.
  std::string AddLease(Lease lease);
  // The lease of a token, or of a name.
  std::optional<Lease> LeaseByToken(std::string_view token) const;
  std::optional<Lease> LeaseByFQDN(std::string_view fqdn) const;
  std::vector<Lease> Leases() const;
  void SetLeaseStatus(std::string_view token, std::string status);
  void SetLeasePolicy(std::string_view token, std::string policy);
  void SetLeaseRecordCount(std::string_view token, std::optional<int64_t> count);

  // The heartbeat and announcement answers: the announcements list (a JSON
  // array text) and the policy word ("" leaves "policy" out).
  void SetAnnouncements(std::string json_array);
  void SetHubPolicy(std::string policy);
  // The body of GET /v1/updates/manifest.json; empty answers 404.
  void SetManifest(std::string json);
  // Heartbeat bodies received, oldest first.
  std::vector<std::string> Heartbeats() const;

  // The next `times` requests of this method and path (query ignored;
  // "/v1/records/" matches every record path) answer reply instead.
  void FailNext(std::string method, std::string path, fakehttp::Reply reply, int times = 1);
  // Every request of this method and path answers reply until cleared.
  void FailAlways(std::string method, std::string path, fakehttp::Reply reply);
  // The next request of this method and path runs hook before it is
  // answered (on the hub's thread, while the client waits for the answer).
  void BeforeNext(std::string method, std::string path, std::function<void()> hook);
  void ClearFailures();

  // The request log.
  std::vector<fakehttp::Request> Requests() const;
  std::vector<fakehttp::Request> RequestsFor(std::string_view method, std::string_view path) const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until at least n requests of this method and path were answered
  // (counted since the start or the last ClearRequests), or the time is up.
  bool WaitForRequests(std::string_view method, std::string_view path, size_t n,
                       std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<fakehttp::Server> server_;
  std::shared_ptr<State> state_;
};

}  // namespace fakehub
