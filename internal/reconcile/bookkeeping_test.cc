/*
 * Feeds a table of raw error texts to HumanizeReconcileCause and compares each answer with the
 * short text wanted.
 */
#include <gtest/gtest.h>

#include "internal/reconcile/engine.h"

namespace reconcile {
namespace detail_bookkeeping_test {

TEST(HumanizeReconcileCause, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row starting with a capital "Apply" comes back unchanged: that lead-in is matched with
  // exact case, and the "temporary error:" behind it is then not at the front, where prefixes must
  // stand. The upper-case "TEMPORARY ERROR:" row is stripped because the prefix table ignores
  // case.
  std::vector<Case> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"  plain cause  ", "plain cause"},
      {"apply create DNS record \"a.example.com\" \"A\": DNS record quota exceeded:  免费额度已满 ",
       "免费额度已满"},
      {"create reconciliation plan: validation error: name is bad", "name is bad"},
      {"conflict: temporary error: upstream down", "upstream down"},
      {"TEMPORARY ERROR: Conflict: busy", "busy"},
      {"validation error:", ""},
      {"apply without a colon", "apply without a colon"},
      {"Apply create DNS record \"a\" \"A\": temporary error: x",
       "Apply create DNS record \"a\" \"A\": temporary error: x"},
      {"apply x: create reconciliation plan: forbidden: no", "no"},
      {"tamrik_free rate limited: tamrik_free error: slow down", "slow down"},
      // Letter case is folded by Unicode rules: the Kelvin sign matches k.
      {"tamri\u212a_free auth failed: bad lease", "bad lease"},
      {"DNS target IP policy rejected: 当前解析策略仅允许私网地址", "当前解析策略仅允许私网地址"},
      {"permanent_provider error: DNS record quota exceeded: full", "full"},
  };
  for (const Case& c : cases) {
    // The input is printed on a mismatch, and the remaining rows still run.
    EXPECT_EQ(HumanizeReconcileCause(c.in), c.want) << c.in;
  }
}

}  // namespace detail_bookkeeping_test
}  // namespace reconcile
