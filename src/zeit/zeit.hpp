// Local time: the clock, calendar fields, the UTC minute stamp of upstream queries, the German
// frame labels in the process time zone, and the parser for upstream timestamps.
// Every time value is a signed 64-bit count of seconds since 1970-01-01T00:00:00 UTC.
// All functions may be called from any thread (TZ is settled at start-up, before threads exist).
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using CalendarFields = std::tm;

inline constexpr const char* WEEKDAY_ABBREVIATIONS[7] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};

// Whole seconds of the system clock; 0 if the clock reads before 1970.
std::int64_t now_unix();

// Zero-filled, then filled by gmtime_r (local false) or localtime_r (local true); stays all zero
// when the C library cannot convert t.
CalendarFields calendar_fields(std::int64_t t, bool local);

// "2024-05-01T12:00" in UTC (seconds dropped, no zone designator).
std::string utc_minute_stamp(std::int64_t t);

// "Mi 14:00": local weekday abbreviation, hour and minute.
std::string local_label(std::int64_t t);

// Unix seconds of a date-time text such as "2024-05-01T12:00+00:00"; nothing with fewer than
// five numbers. Out-of-range fields are not checked; they enter the arithmetic as they are.
std::optional<std::int64_t> parse_timestamp(std::string_view s);

// The system clock in nanoseconds since 1970 (for file ages judged in whole seconds).
std::int64_t now_unix_ns();
