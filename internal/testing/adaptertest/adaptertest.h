// Test helpers shared by the DNS provider adapter tests: a loopback HTTP
// client and checks of kinded errors and their upstream context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apperror/apperror.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/provider/provider.h"

namespace adaptertest {

// A client over a fresh libcurl transport without a time limit of its own.
std::shared_ptr<httpclient::Client> NewClient();

// Expects err to carry kind and, as the kinded error's cause, exactly text.
void ExpectKind(const errs::Error& err, std::string_view kind, std::string_view text);

// The upstream context of err, or null.
const apperror::UpstreamDetail* Upstream(const errs::Error& err);

// Expects upstream context of service with the HTTP status.
void ExpectUpstream(const errs::Error& err, std::string_view service, int status);

// The IDs of records, comma-separated: a listing on one line.
std::string IDs(const std::vector<provider::Record>& records);

// Expects a call that failed with err (or none) and gave got: when kind is
// empty, success with got equal to want; else the error ExpectKind wants.
void ExpectOutcome(const errs::Error& err, std::string_view got, std::string_view want,
                   std::string_view kind, std::string_view text);

// ExpectOutcome of a listing, whose IDs are what it gave.
void ExpectListing(const errs::Result<std::vector<provider::Record>>& listed,
                   std::string_view want_ids, std::string_view kind, std::string_view text);

}  // namespace adaptertest
