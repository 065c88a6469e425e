/*
 * Checks the transaction runner, the column encodings and the kinded errors. The runner tests use
 * a fresh TestDB each and count rows afterwards, so they prove what stayed in the database as well
 * as which error came back. The encoding tests need no database and compare exact text and variant
 * alternatives.
 */
#include "internal/repository/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using testing_helpers::Bg;
using testing_helpers::TestDB;
using ::testing::StartsWith;

// Three distinct texts, so a message shows which phase failed.
const TxTexts kTexts{"begin test transaction", "commit test transaction", "rollback test transaction"};

TEST(RunInTransactionTest, FailingWorkLeavesNothingAndReturnsItsErrorUnchanged) {
  TestDB t;
  const errs::Error boom = errs::New("boom");
  // Both inserts succeed before the work fails, so the zero count below can only come from the
  // rollback.
  auto st = RunInTransaction(Bg(), *t.db(), kTexts, [&](database::Tx& tx) -> errs::Status {
    if (auto r = tx.Exec(Bg(), "INSERT INTO application_metadata VALUES ('a', '1', 't')"); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = tx.Exec(Bg(), "INSERT INTO application_metadata VALUES ('b', '2', 't')"); !r) {
      return std::unexpected(r.error());
    }
    return std::unexpected(boom);
  });
  ASSERT_FALSE(st.has_value());
  // Compared with the error object itself: a wrapped context would show up as a difference.
  EXPECT_EQ(st.error(), boom);
  EXPECT_EQ(t.Count("SELECT count(*) FROM application_metadata"), 0);
}

TEST(RunInTransactionTest, CommitsAndReportsCommitFailuresOnce) {
  TestDB t;
  ASSERT_TRUE(RunInTransaction(Bg(), *t.db(), kTexts, [](database::Tx& tx) -> errs::Status {
    auto r = tx.Exec(Bg(), "INSERT INTO application_metadata VALUES ('a', '1', 't')");
    if (!r) return std::unexpected(r.error());
    return {};
  }));
  EXPECT_EQ(t.Count("SELECT count(*) FROM application_metadata"), 1);

  // A deferred foreign-key violation makes the commit itself fail.
  auto st = RunInTransaction(Bg(), *t.db(), kTexts, [](database::Tx& tx) -> errs::Status {
    if (auto r = tx.Exec(Bg(), "PRAGMA defer_foreign_keys = ON"); !r) return std::unexpected(r.error());
    auto r = tx.Exec(Bg(), "INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl) "
                           "VALUES ('z', 'missing', 'example.com', 0)");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(st.has_value());
  // The commit context appears once and the rollback adds nothing, as the work itself returned
  // success.
  EXPECT_EQ(st.error().Message(), "commit test transaction: FOREIGN KEY constraint failed");
  EXPECT_EQ(t.Count("SELECT count(*) FROM dns_zones"), 0);
  // The connection is free again.
  EXPECT_EQ(t.Count("SELECT count(*) FROM application_metadata"), 1);
}

TEST(RunInTransactionTest, BeginFailureSkipsTheWork) {
  TestDB t;
  // Cancelled before the call, so Begin is the step that fails and the callback must stay
  // untouched.
  auto [c, cancel] = ctx::WithCancel(Bg());
  cancel();
  bool ran = false;
  auto st = RunInTransaction(c, *t.db(), kTexts, [&](database::Tx&) -> errs::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "begin test transaction: context canceled");
  EXPECT_FALSE(ran);
}

TEST(EncodingTest, Times) {
  using std::chrono::seconds;
  // 1767225600 seconds is 20454 days of 86400 seconds after 1970-01-01, which gives midnight UTC
  // on 2026-01-01.
  const timeutil::Time whole = timeutil::Time(seconds(1767225600));
  EXPECT_EQ(FormatTime(whole), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(whole + std::chrono::milliseconds(120)), "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(*ParseTime("2026-01-01T00:00:00Z"), whole);
  // 02:00 at offset +02:00 is 00:00 UTC, the same instant as whole.
  EXPECT_EQ(*ParseTime("2026-01-01T02:00:00+02:00"), whole);

  // want is compared only where parsing succeeds; NULL and empty text must both give the unset
  // time.
  struct Case {
    std::optional<std::string> text;
    bool ok;
    timeutil::Time want;
  };
  const Case cases[] = {
      {std::nullopt, true, timeutil::Time{}},
      {"", true, timeutil::Time{}},
      {"2026-01-01T00:00:00Z", true, whole},
      {"yesterday", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseOptionalTime(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text.value_or("NULL");
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(std::holds_alternative<database::Null>(OptionalTime(timeutil::Time{}).value()));
  EXPECT_EQ(std::get<std::string>(OptionalTime(whole).value()), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(std::holds_alternative<database::Null>(OptionalText("").value()));
  EXPECT_EQ(std::get<int64_t>(BoolArg(true).value()), 1);
}

TEST(EncodingTest, KindedFailures) {
  testing_helpers::ExpectKinded(Validation("x is required"), "validation", "x is required");
  testing_helpers::ExpectKinded(ValidationCause(errs::New("bad name")), "validation", "bad name");
  testing_helpers::ExpectKinded(NotFound("thing not found"), "not_found", "thing not found");
  errs::Error conflict = Conflict(errs::New("UNIQUE constraint failed: t.x"), "create thing");
  testing_helpers::ExpectKinded(conflict, "conflict", "create thing: UNIQUE constraint failed: t.x");
  // Message() puts the kind in front of the context, a prefix the text expected above does not
  // have.
  EXPECT_THAT(conflict.Message(), StartsWith("conflict error: create thing: "));
}

}  // namespace
}  // namespace repository
