// Conventions shared by every store of the repository package: column
// encodings, the kinded failures, and the transaction runner.
//
// Each store is a small stateless value over the one shared database
// handle. Its internal bodies take a database::Executor, so the plain form
// of an operation (on the handle) and its Tx form (on the caller's
// transaction) run the same statements; rows are mapped from a
// database::Scanner, so one mapping function serves single-row reads and
// lists. Code inside a transaction uses the Tx operations only: the handle
// refuses a statement from the thread that holds the open transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

// The work of a transaction.
using TxFunc = std::function<errs::Status(database::Tx& tx)>;

// The contexts of a transaction's begin, commit and rollback failures
// ("begin source transaction", ...).
struct TxTexts {
  std::string_view begin;
  std::string_view commit;
  std::string_view rollback;
};

// Runs work in a new transaction on db: begin, work, commit; a rollback is
// attempted on every way out. The work's error is returned unchanged; a
// failed rollback is reported only when nothing else failed.
errs::Status RunInTransaction(const ctx::Context& c, database::DB& db, const TxTexts& texts,
                              const TxFunc& work);

// The contexts of a list's failures ("list sources", "scan source",
// "iterate sources").
struct ListTexts {
  std::string_view query;
  std::string_view scan;
  std::string_view iterate;
};

// Maps every row of a query's result with scan. Any failure gives no list
// at all; a query without rows gives an empty list.
template <typename T, typename ScanFunc>
errs::Result<std::vector<T>> CollectRows(errs::Result<database::Rows> rows, const ListTexts& texts,
                                         ScanFunc&& scan) {
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), texts.query));
  std::vector<T> out;
  while (rows->Next()) {
    errs::Result<T> item = scan(static_cast<database::Scanner&>(*rows));
    if (!item) {
      rows->Close();
      return errs::Fail(errs::Wrap(item.error(), texts.scan));
    }
    out.push_back(std::move(*item));
  }
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, texts.iterate));
  rows->Close();
  return out;
}

// --- column encodings ---

// Whether t is the unset time.
inline bool IsZeroTime(timeutil::Time t) { return t == timeutil::Time{}; }

// RFC 3339 text in UTC with up to nine fraction digits, trailing zeros and
// a zero fraction left out.
std::string FormatTime(timeutil::Time t);
// The unset time as NULL, any other as FormatTime.
database::Arg OptionalTime(timeutil::Time t);
// Empty text as NULL (optional references such as credential IDs).
database::Arg OptionalText(std::string_view s);
// A boolean as 1 or 0.
inline database::Arg BoolArg(bool b) { return database::Arg(int64_t{b ? 1 : 0}); }

// Parses stored time text (RFC 3339, optional fraction, any offset) into UTC.
errs::Result<timeutil::Time> ParseTime(std::string_view text);
// NULL or empty text is the unset time; other text must parse.
errs::Result<timeutil::Time> ParseOptionalTime(const std::optional<std::string>& text);

// --- failures ---

// A "validation" error with a fixed message.
errs::Error Validation(std::string message);
// A "validation" error whose cause is a domain rule's error.
errs::Error ValidationCause(errs::Error cause);
// A "not_found" error with the entity's text ("source not found").
errs::Error NotFound(std::string message);
// A "conflict" error around a failed write: "<context>: <cause>".
errs::Error Conflict(const errs::Error& cause, std::string_view context);

}  // namespace repository
