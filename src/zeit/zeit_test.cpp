#include "zeit/zeit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct TimestampCase {
    const char* text;
    std::optional<std::int64_t> expected;
};

TEST(ParseTimestamp, ReadsTheForecastServiceForms) {
    const TimestampCase cases[] = {
        {"2024-05-01T12:00", 1714564800},
        {"2024-05-01T12:00:30Z", 1714564830},
        {"2024-05-01T12:00+00:00", 1714564800},
        {"2024-05-01T12:00+02:00", 1714557600},
        {"2024-05-01T12:00-03:30", 1714577400},
        {"2024-05-01T12:00+02", 1714557600},
        {"2024-05-01T12:00:30+02:00", 1714557630},
        {"2024-05-01T12:00+", 1714564800},       // a sign without digits applies no offset
        {"2024-05-01T12:00+xx", 1714564800},     // nor one without numbers
        {"1969-12-31T23:59", -60},
        {"2000-02-29T00:00", 951782400},         // leap day
        {"2024-13-01T00:00", 1735689600},        // out-of-range month enters the arithmetic
        {"2024-05-01", std::nullopt},
        {"", std::nullopt},
        {"2024-05-01T12", std::nullopt},
        {"99999999999999999999-05-01T12:00:00", std::nullopt},  // too long a run is skipped: 4 numbers left
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
    }
}

TEST(ParseTimestamp, DateDashesNeverCountAsOffset) {
    // The last '-' of a plain date stands at byte 7, so the text is read as UTC.
    EXPECT_EQ(parse_timestamp("2024-05-01T12:00"), parse_timestamp("2024-05-01T12:00Z"));
}

TEST(ParseTimestamp, HugeFieldsDoNotTrap) {
    // Fields near the 64-bit limit must not overflow into undefined behaviour.
    EXPECT_TRUE(parse_timestamp("9223372036854775807/12/31T23:59:59").has_value());
    EXPECT_TRUE(parse_timestamp("2024-05-01T12:00+9223372036854775807").has_value());
}

TEST(Labels, GermanWeekdayAndLocalTimeInVienna) {
    ASSERT_STREQ(std::getenv("TZ"), "Europe/Vienna");
    EXPECT_EQ(local_label(1714564800), "Mi 14:00");
    EXPECT_EQ(local_label(1714865400), "So 01:30");  // Saturday 23:30 UTC is Sunday in Vienna
    EXPECT_EQ(local_label(1705298700), "Mo 07:05");  // winter time
    EXPECT_EQ(local_label(1700000000), "Di 23:13");
}

TEST(Labels, UtcMinuteStampDropsSeconds) {
    EXPECT_EQ(utc_minute_stamp(1714564800), "2024-05-01T12:00");
    EXPECT_EQ(utc_minute_stamp(1714564859), "2024-05-01T12:00");
    EXPECT_EQ(utc_minute_stamp(0), "1970-01-01T00:00");
}

TEST(Labels, UnconvertibleTimeGivesZeroFields) {
    // Far beyond what the C library can represent as a year in an int.
    const std::int64_t huge = INT64_MAX;
    EXPECT_EQ(utc_minute_stamp(huge), "1900-01-00T00:00");
    EXPECT_EQ(local_label(huge), "So 00:00");
}

TEST(Clock, NowIsAfterThisCodeWasWritten) {
    EXPECT_GT(now_unix(), 1790000000);
    EXPECT_NEAR(static_cast<double>(now_unix_ns() / 1000000000), static_cast<double>(now_unix()), 2.0);
}

}  // namespace
