#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tl {
namespace {

using namespace std::chrono_literals;

constexpr int64_t k2024 = 1704164645;  // 2024-01-02T03:04:05Z

TEST(TimeTest, WritesRFC3339) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(k2024, 500000000), "2024-01-02T03:04:05.5Z"},
      {Time::FromUnix(k2024, 120000000), "2024-01-02T03:04:05.12Z"},
      {Time::FromUnix(k2024, 1), "2024-01-02T03:04:05.000000001Z"},
      {Time::FromUnix(k2024, 123456789), "2024-01-02T03:04:05.123456789Z"},
      {Time::FromUnix(k2024, 0, 5 * 3600 + 30 * 60), "2024-01-02T08:34:05+05:30"},
      {Time::FromUnix(k2024, 250000000, -8 * 3600), "2024-01-01T19:04:05.25-08:00"},
      {Time::FromUnix(k2024, 0, -(3 * 3600 + 30 * 60)), "2024-01-01T23:34:05-03:30"},
      {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.RFC3339(), c.want);
  EXPECT_TRUE(Time().IsZero());
}

TEST(TimeTest, ParsesWhatItWritesAndOffsets) {
  struct Case {
    const char* in;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroSec, 0, 0},
      {"2024-01-02T03:04:05Z", k2024, 0, 0},
      {"2024-01-02T03:04:05.5Z", k2024, 500000000, 0},
      {"2024-01-02T03:04:05.123456789Z", k2024, 123456789, 0},
      {"2024-01-02T03:04:05.000000001Z", k2024, 1, 0},
      {"2024-01-02T05:04:05.25+02:00", k2024, 250000000, 7200},
      {"2024-01-01T23:34:05-03:30", k2024, 0, -(3 * 3600 + 30 * 60)},
      {"2024-01-02t03:04:05z", k2024, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->Unix(), c.sec) << c.in;
    EXPECT_EQ(t->Nanos(), c.nsec) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeTest, RefusesMalformedTimes) {
  const char* bad[] = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",              // no zone
      "2024-01-02T03:04:05.1234567891Z",  // ten fractional digits
      "2024-01-02T03:04:05.Z",
      "2024-01-02T03:04:05,5Z",
      "2024-13-02T03:04:05Z",
      "2023-02-29T03:04:05Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T03:60:05Z",
      "2024-01-02T03:04:60Z",
      "2024-01-02T03:04:05+0530",
      "2024-01-02T03:04:05+05:3",
      "2024-01-02T03:04:05+24:00",
      "2024-01-02T03:04:05ZZ",
      " 2024-01-02T03:04:05Z",
      "2024-01-02 03:04:05Z",
      "20x4-01-02T03:04:05Z",
      "\"2024-01-02T03:04:05Z\"",
  };
  for (const char* s : bad) EXPECT_FALSE(Time::ParseRFC3339(s)) << s;
  EXPECT_EQ(Time::ParseRFC3339("x").error().message, "bad time");
}

TEST(TimeTest, RoundTripKeepsInstantAndZone) {
  for (Time t : {Time(), Time::FromUnix(k2024, 987654321, 3600), Time::FromUnix(-5, 10, -60),
                 Now().WallOnly()}) {
    auto back = Time::ParseRFC3339(t.RFC3339());
    ASSERT_TRUE(back) << t.RFC3339();
    EXPECT_EQ(*back, t) << t.RFC3339();
  }
}

TEST(TimeTest, MillisecondsFloorBeforeTheEpoch) {
  Time t = Time::FromUnixMilli(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanos(), 999000000);
  EXPECT_EQ(t.UnixMilli(), -1);
  EXPECT_EQ(Time::FromUnix(k2024, 999999).UnixMilli(), k2024 * 1000);
  EXPECT_EQ(Time::FromUnixMilli(1704164645123).RFC3339(), "2024-01-02T03:04:05.123Z");
}

TEST(TimeTest, AddAndSub) {
  Time t = Time::FromUnix(10, 100);
  Time back = t.Add(-200ns);
  EXPECT_EQ(back.Unix(), 9);
  EXPECT_EQ(back.Nanos(), 999999900);
  Time fwd = t.Add(1999999950ns);
  EXPECT_EQ(fwd.Unix(), 12);
  EXPECT_EQ(fwd.Nanos(), 50);
  EXPECT_EQ(fwd.Sub(back), 2000000150ns);
  EXPECT_TRUE(back.Before(t));

  // With monotonic readings on both sides the wall clock is not consulted.
  Time a = Now();
  Time b = a.Add(5s);
  EXPECT_EQ(b.Sub(a), 5s);
  Time moved = Time::FromUnix(0);  // wall only: falls back to the wall clock
  EXPECT_GT(a.Sub(moved), 0ns);
  EXPECT_FALSE(a.WallOnly().MonoReading().has_value());
}

TEST(TimeTest, DateFollowsTheZone) {
  Time late = Time::FromUnix(1704151800);  // 2024-01-01T23:30:00Z
  EXPECT_EQ(late.Date(), "2024-01-01");
  EXPECT_EQ(Time::FromUnix(1704151800, 0, 3600).Date(), "2024-01-02");
  EXPECT_EQ(Time().Date(), "0001-01-01");
  EXPECT_EQ(late.UTC().Offset(), 0);
}

}  // namespace
}  // namespace tl
