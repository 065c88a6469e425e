#include "internal/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace timeutil {
namespace {

using namespace std::chrono;

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

TEST(ClockTest, FormatDropsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339(At(2026, 12, 16, 23, 6, 8)), "2026-12-16T23:06:08Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 1, 2, 3, 4, 5, 500000000)), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 1, 2, 3, 4, 5, 123456789)), "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Seconds(At(2026, 1, 2, 3, 4, 5, 123)), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339(Time{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(1700, 1, 1, 0, 0, 0, 1)), "1700-01-01T00:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339(At(2262, 1, 1, 23, 59, 59, 10)), "2262-01-01T23:59:59.00000001Z");
  EXPECT_EQ(FormatRFC3339(At(1969, 12, 31, 23, 59, 59, 900000000)), "1969-12-31T23:59:59.9Z");
}

TEST(ClockTest, ParseRoundTripsAndConvertsOffsets) {
  Time t = At(2026, 1, 2, 3, 4, 5, 120000000);
  auto parsed = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, t);
  auto off = ParseRFC3339("2026-01-02T11:04:05+08:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, At(2026, 1, 2, 3, 4, 5));
  for (const char* bad : {"", "2026-01-02", "2026-13-02T00:00:00Z", "2026-01-02T00:00:00",
                          "2026-01-02T00:00:00.Z", "2026-01-02T00:00:00.1234567891Z",
                          "2026-01-02T00:00:00Zjunk", "0001-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(ClockTest, Durations) {
  EXPECT_EQ(FormatDuration(minutes(5)), "5m0s");
  EXPECT_EQ(FormatDuration(hours(1) + seconds(2)), "1h0m2s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(Duration::zero()), "0s");
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("1.5s"), milliseconds(1500));
  EXPECT_EQ(*ParseDuration("0"), Duration::zero());
  EXPECT_EQ(*ParseDuration("-2m"), -minutes(2));
  EXPECT_FALSE(ParseDuration("5"));
  EXPECT_FALSE(ParseDuration("5x"));
  EXPECT_FALSE(ParseDuration(""));
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock c(At(2026, 1, 1, 0, 0, 0));
  c.Advance(seconds(3));
  EXPECT_EQ(c.Now(), At(2026, 1, 1, 0, 0, 3));
}

}  // namespace
}  // namespace timeutil
