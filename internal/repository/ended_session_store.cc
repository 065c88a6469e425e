/*
 * Keeps a bounded set of digests in ended_sessions, each with an expiry in whole seconds. Add does
 * its work in one transaction: prune what has expired, insert the new row, then trim the rows that
 * expire soonest. ListLive and Prune split the table at the same second, so a row is either listed
 * or removable at a given time. The database handle is the only state, and callers pass the
 * current time in.
 */
#include "internal/repository/ended_session_store.h"

#include <algorithm>
#include <chrono>

#include "internal/repository/repository.h"

namespace repository {

namespace detail_repository_ended_session {

// Expiries are stored as whole Unix seconds, so that they compare as numbers.
int64_t UnixSeconds(timeutil::Time t) {
  // Rounds down, also before 1970, so 05:06:07.5 is stored and compared as 05:06:07.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

timeutil::Time FromUnixSeconds(int64_t s) { return timeutil::Time{} + std::chrono::seconds(s); }

bool IsDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The strict comparison keeps a row whose expiry second equals the current one; it is the exact
// complement of the >= in ListLive.
constexpr std::string_view kPrune = "DELETE FROM ended_sessions WHERE expires_at < ?";

}  // namespace detail_repository_ended_session

namespace dres = detail_repository_ended_session;

errs::Result<EndedSessionStore> NewEndedSessionStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("ended session store database must not be nil"));
  return EndedSessionStore(std::move(db));
}

errs::Result<bool> EndedSessionStore::Add(const ctx::Context& c, const EndedSession& session,
                                          timeutil::Time now, size_t max_entries) const {
  if (!dres::IsDigest(session.token_digest)) {
    return errs::Fail(Validation("ended session digest is invalid"));
  }
  if (max_entries == 0) return errs::Fail(Validation("ended session bound must be positive"));
  bool added = false;
  auto st = RunInTransaction(
      c, *db_, TxTexts{"begin ended session", "commit ended session", "rollback ended session"},
      [&](database::Tx& tx) -> errs::Status {
        // Pruning comes first so that expired rows do not count towards the bound when the trim
        // below counts them.
        if (auto pruned = tx.Exec(c, dres::kPrune, {dres::UnixSeconds(now)}); !pruned) {
          return errs::Fail(errs::Wrap(pruned.error(), "prune ended sessions"));
        }
        auto inserted = tx.Exec(c,
                                "INSERT INTO ended_sessions (token_digest, expires_at) VALUES (?, ?) "
                                "ON CONFLICT(token_digest) DO NOTHING",
                                {session.token_digest, dres::UnixSeconds(session.expires_at)});
        if (!inserted) return errs::Fail(errs::Wrap(inserted.error(), "insert ended session"));
        // A digest that is already there affects no rows and keeps the expiry it was first stored
        // with.
        added = inserted->rows_affected > 0;
        // The others that expire first make room.
        auto trimmed = tx.Exec(
            c,
            "DELETE FROM ended_sessions WHERE token_digest IN (SELECT token_digest FROM "
            "ended_sessions WHERE token_digest <> ? ORDER BY expires_at, token_digest "
            "LIMIT max(0, (SELECT count(*) FROM ended_sessions) - ?))",
            {session.token_digest, static_cast<int64_t>(max_entries)});
        // With 6 rows and a bound of 5 the LIMIT above is 1. The max(0, ...) matters below the
        // bound, because SQLite reads a negative LIMIT as no limit and would delete all the
        // others. Leaving out the new digest lets it stay even when it expires first.
        if (!trimmed) return errs::Fail(errs::Wrap(trimmed.error(), "trim ended sessions"));
        return {};
      });
  // The flag set inside the transaction is returned only once the transaction has succeeded.
  if (!st) return errs::Fail(st.error());
  return added;
}

errs::Result<std::vector<EndedSession>> EndedSessionStore::ListLive(const ctx::Context& c,
                                                                     timeutil::Time now) const {
  return CollectRows<EndedSession>(
      db_->Query(c,
                 "SELECT token_digest, expires_at FROM ended_sessions WHERE expires_at >= ? "
                 "ORDER BY expires_at, token_digest",
                 {dres::UnixSeconds(now)}),
      ListTexts{"list ended sessions", "scan ended session", "iterate ended sessions"},
      [](database::Scanner& row) -> errs::Result<EndedSession> {
        EndedSession s;
        int64_t expires = 0;
        if (auto st = row.Scan(&s.token_digest, &expires); !st) return errs::Fail(st.error());
        s.expires_at = dres::FromUnixSeconds(expires);
        return s;
      });
}

errs::Result<int64_t> EndedSessionStore::Prune(const ctx::Context& c, timeutil::Time now) const {
  auto done = db_->Exec(c, dres::kPrune, {dres::UnixSeconds(now)});
  if (!done) return errs::Fail(errs::Wrap(done.error(), "prune ended sessions"));
  return done->rows_affected;
}

errs::Status EndedSessionStore::Clear(const ctx::Context& c) const {
  if (auto done = db_->Exec(c, "DELETE FROM ended_sessions"); !done) {
    return errs::Fail(errs::Wrap(done.error(), "clear ended sessions"));
  }
  return {};
}

}  // namespace repository
