// Logged-out login sessions: one row of ended_sessions per session, kept
// until its token would have expired, so that a logged-out token stays
// refused across restarts. Only a digest of the token is stored.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

struct EndedSession {
  std::string token_digest;   // SHA-256 of the token, 64 lower-case hex characters
  timeutil::Time expires_at{};  // the token's expiry; kept to the whole second

  friend bool operator==(const EndedSession&, const EndedSession&) = default;
};

class EndedSessionStore;
// Refuses a missing handle with "ended session store database must not be
// nil".
errs::Result<EndedSessionStore> NewEndedSessionStore(std::shared_ptr<database::DB> db);

// A session counts as expired once the whole second of its expiry has
// passed (a token is good during its expiry second).
class EndedSessionStore {
 public:
  // In one transaction: drops the sessions that expired before now, records
  // this one unless it is there already, then drops the others that expire
  // first until at most max_entries remain. True when the session was not
  // recorded before. Refuses a malformed digest and a bound of zero.
  errs::Result<bool> Add(const ctx::Context& c, const EndedSession& session, timeutil::Time now,
                         size_t max_entries) const;
  // The sessions that have not expired at now, the one that expires first
  // first (then by digest).
  errs::Result<std::vector<EndedSession>> ListLive(const ctx::Context& c, timeutil::Time now) const;
  // Drops the sessions that expired before now; gives how many went.
  errs::Result<int64_t> Prune(const ctx::Context& c, timeutil::Time now) const;
  // Drops every session (a new password ends them all anyway).
  errs::Status Clear(const ctx::Context& c) const;

 private:
  friend errs::Result<EndedSessionStore> NewEndedSessionStore(std::shared_ptr<database::DB> db);
  explicit EndedSessionStore(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  std::shared_ptr<database::DB> db_;
};

}  // namespace repository
