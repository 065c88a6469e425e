// Test helpers shared by the DNS provider adapter tests: a loopback HTTP
// client and checks of kinded errors and their upstream context.
#pragma once

#include <memory>
#include <string_view>

#include "internal/apperror/apperror.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"

namespace adaptertest {

// A client over a fresh libcurl transport without a time limit of its own.
std::shared_ptr<httpclient::Client> NewClient();

// Expects err to carry kind and, as the kinded error's cause, exactly text.
void ExpectKind(const errs::Error& err, std::string_view kind, std::string_view text);

// The upstream context of err, or null.
const apperror::UpstreamDetail* Upstream(const errs::Error& err);

// Expects upstream context of service with the HTTP status.
void ExpectUpstream(const errs::Error& err, std::string_view service, int status);

}  // namespace adaptertest
