// Test helpers shared by the DNS provider adapter tests: the fixture of a
// fake provider server with a loopback client, checks of kinded errors and
// their upstream context, and the tables every adapter's tests hold
// (constructor checks, changes refused before sending, classified replies,
// listings).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apperror/apperror.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/provider/provider.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace adaptertest {

// A client over a fresh libcurl transport without a time limit of its own.
std::shared_ptr<httpclient::Client> NewClient();

// The fixture of an adapter's tests: a fake provider server on 127.0.0.1,
// started before each test, a client without a time limit of its own and a
// background context.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The adapter a constructor gave; a failed construction fails the test
  // and gives null.
  template <typename A>
  static std::unique_ptr<A> Built(errs::Result<std::unique_ptr<A>> made) {
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  fakehttp::Server server_;
  std::shared_ptr<httpclient::Client> client_;
  const ctx::Context bg_ = ctx::Context::Background();
};

// Expects err to carry kind and, as the kinded error's cause, exactly text.
void ExpectKind(const errs::Error& err, std::string_view kind, std::string_view text);

// The upstream context of err, or null.
const apperror::UpstreamDetail* Upstream(const errs::Error& err);

// Expects upstream context of service with the HTTP status.
void ExpectUpstream(const errs::Error& err, std::string_view service, int status);

// One row of a constructor table: base address, access ID, secret, and the
// error wanted (empty: the adapter is built).
struct ConstructorCase {
  std::string base;
  std::string id;
  std::string secret;
  std::string error;
};

// Runs a constructor table through make(row): a row with an error fails
// with exactly that text as a plain error, without a kind.
template <typename MakeFn>
void ExpectConstructorChecks(const std::vector<ConstructorCase>& cases, MakeFn make) {
  for (const ConstructorCase& c : cases) {
    SCOPED_TRACE(c.base + " [" + c.id + "] [" + c.secret + "]");
    auto made = make(c);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << made.error().Message();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.error);
    EXPECT_EQ(errs::As<apperror::Error>(made.error()), nullptr);
  }
}

// One row of a table of changes refused before anything is sent: the
// operation ("create", "update" or "delete"), the record, the zone and the
// text of the "validation" error.
struct RefusalCase {
  std::string op;
  provider::Record record;
  std::string zone;
  std::string text;
};

// Runs each row's operation on adapter and expects its refusal.
void ExpectRefusals(provider::Provider& adapter, const std::vector<RefusalCase>& cases);

// One row of a table of replies: the HTTP status and body the server
// answers, and the kind and text of the error the call then gives (an
// empty text: the call succeeds).
struct ReplyCase {
  int status;
  std::string body;
  std::string kind;
  std::string text;
};

// For each row: serve(reply) installs the row's reply (carrying the
// request ID header when one is given), call() makes the request, and the
// outcome is checked; an error also carries upstream context of service
// with the row's status (and the request ID).
void ExpectReplies(const std::vector<ReplyCase>& cases,
                   const std::function<void(fakehttp::Reply)>& serve,
                   const std::function<errs::Error()>& call, std::string_view service,
                   const std::pair<std::string, std::string>& request_id = {});

// The IDs of records, comma-separated: a listing on one line.
std::string IDs(const std::vector<provider::Record>& records);

// Expects a call that failed with err (or none) and gave got: when kind is
// empty, success with got equal to want; else the error ExpectKind wants.
void ExpectOutcome(const errs::Error& err, std::string_view got, std::string_view want,
                   std::string_view kind, std::string_view text);

// ExpectOutcome of a listing, whose IDs are what it gave.
void ExpectListing(const errs::Result<std::vector<provider::Record>>& listed,
                   std::string_view want_ids, std::string_view kind, std::string_view text);

// One row of a table of paged listings: what the server answers for a
// page (its number, offset or skip, as the adapter pages), the IDs listed
// (comma-separated), the error text when the listing fails (empty:
// success) and how many pages were asked for.
struct ListingCase {
  std::string what;
  std::function<fakehttp::Reply(int64_t page)> reply;
  std::string want;
  std::string error;
  size_t requests;
};

// For each row: serve(row) installs its replies (and forgets the requests
// before), list() lists the zone, and the listing and the count of page
// requests, requests(), are checked. A listing fails as
// "permanent_provider".
void ExpectListings(const std::vector<ListingCase>& cases,
                    const std::function<void(const ListingCase&)>& serve,
                    const std::function<errs::Result<std::vector<provider::Record>>()>& list,
                    const std::function<size_t()>& requests);

// The error of call(context) when context is cancelled as soon as sent()
// holds, that is once the request reached the server (which holds its reply
// back).
errs::Error CancelledInFlight(const std::function<bool()>& sent,
                              const std::function<errs::Error(const ctx::Context&)>& call);

// Stops server and expects call() then to fail as "temporary" with a text
// that begins with prefix (the adapter's transport text, such as "request
// porkbun API: "); gives that error for further checks.
errs::Error ExpectUnreachable(fakehttp::Server& server, const std::function<errs::Error()>& call,
                              std::string_view prefix);

// The binding of the shared registrar adapter to one site: make(id,
// secret) builds the site's adapter, which carries the site's name, answers
// its connection test with the "validation" refusal that holds
// zone_required (sending nothing) and words its zone check with the site.
template <typename MakeFn>
void ExpectRegistrarSite(MakeFn make, const std::string& site, const errs::Error& zone_required) {
  auto p = make("instance", "secret");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->name(), site);

  // The connection test names the site and sends nothing.
  auto err = errs::ErrorOf((*p)->TestConnection(ctx::Context::Background()));
  ASSERT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "validation");
  EXPECT_EQ(err.Message(), "validation error: " + site + " connection test requires a DNS zone");
  EXPECT_TRUE(errs::Is(err, zone_required));

  // A zone name is checked in the site's words.
  auto listed = (*p)->ListRecords(ctx::Context::Background(), " ");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "validation error: " + site + " zone name is required");
}

// A registrar site refuses blank credentials in its own words, as a plain
// error.
template <typename MakeFn>
void ExpectRegistrarSiteRefusesBlankCredentials(MakeFn make, const std::string& site) {
  for (auto [id, secret] : {std::pair{"", "s"}, std::pair{"id", " "}, std::pair{" \t", "s"}}) {
    auto p = make(id, secret);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), site + " id and secret must not be empty");
    EXPECT_EQ(errs::As<apperror::Error>(p.error()), nullptr);
  }
}

}  // namespace adaptertest
