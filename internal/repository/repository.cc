/*
 * Runs a unit of work inside a database transaction and converts values between C++ and their
 * column form. RunInTransaction hands the open transaction to the callback and picks the one error
 * worth reporting. The encoders turn unset values into NULL and the parsers reverse that; the
 * remaining helpers attach an apperror kind to an error.
 */
#include "internal/repository/repository.h"

#include "internal/apperror/apperror.h"

namespace repository {

errs::Status RunInTransaction(const ctx::Context& c, database::DB& db, const TxTexts& texts,
                              const TxFunc& work) {
  auto tx = db.Begin(c);
  if (!tx) return std::unexpected(errs::Wrap(tx.error(), texts.begin));
  errs::Error failure;
  if (auto done = work(*tx); !done) {
    failure = done.error();
  } else if (auto committed = tx->Commit(c); !committed) {
    failure = errs::Wrap(committed.error(), texts.commit);
  }
  // Runs before failure is looked at, so failed work is undone before its error goes back. After a
  // successful commit the transaction is already finished, hence ErrTxDone counts as success
  // below.
  auto rolled = tx->Rollback();
  if (failure) return std::unexpected(failure);
  if (!rolled && rolled.error() != database::ErrTxDone()) {
    return std::unexpected(errs::Wrap(rolled.error(), texts.rollback));
  }
  return {};
}

std::string FormatTime(timeutil::Time t) { return timeutil::FormatRFC3339(t); }

database::Arg OptionalTime(timeutil::Time t) {
  // Must come before formatting, or an unset time would be stored as a real date.
  if (IsZeroTime(t)) return database::Null{};
  return FormatTime(t);
}

database::Arg OptionalText(std::string_view s) {
  if (s.empty()) return database::Null{};
  return s;
}

errs::Result<timeutil::Time> ParseTime(std::string_view text) { return timeutil::ParseRFC3339(text); }

errs::Result<timeutil::Time> ParseOptionalTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return timeutil::Time{};
  return ParseTime(*text);
}

errs::Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, errs::New(std::move(message)));
}

errs::Error ValidationCause(errs::Error cause) {
  return apperror::New(apperror::kValidation, std::move(cause));
}

errs::Error NotFound(std::string message) {
  return apperror::New(apperror::kNotFound, errs::New(std::move(message)));
}

errs::Error Conflict(const errs::Error& cause, std::string_view context) {
  return apperror::New(apperror::kConflict, errs::Wrap(cause, context));
}

}  // namespace repository
