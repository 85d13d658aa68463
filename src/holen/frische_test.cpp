#include "holen/frische.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Tuesday, 14 November 2023, 22:13:20 UTC.
constexpr std::int64_t NOW = 1'700'000'000;
const std::string NOW_DATE = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string DAY_BEFORE = "Mon, 13 Nov 2023 22:13:20 GMT";
const std::string DAY_AFTER = "Wed, 15 Nov 2023 22:13:20 GMT";
constexpr std::int64_t DAY = 86400;

TEST(CachePolicy, WhatAnAnswerSaysAboutKeepingItsTile) {
    struct Case {
        const char* what;
        Headers headers;
        TileRecord record;
        bool lifetime_given;
        bool no_store;
    };
    const std::string longest_etag = "\"" + std::string(254, 'a') + "\"";
    const std::string overlong_etag = "\"" + std::string(255, 'a') + "\"";
    const Case cases[] = {
        {"nothing", {}, {}, false, false},
        {"validators", {{"etag", "W/\"v1\""}, {"last-modified", DAY_BEFORE}}, {"W/\"v1\"", DAY_BEFORE, 0}, false, false},
        {"max-age among other directives",
         {{"cache-control", "public, Max-Age=2592000 , stale-while-revalidate=60"}},
         {"", "", 30 * DAY},
         true,
         false},
        {"Expires minus Date", {{"date", DAY_BEFORE}, {"expires", DAY_AFTER}}, {"", "", 2 * DAY}, true, false},
        {"Expires without Date counts from now", {{"expires", DAY_AFTER}}, {"", "", DAY}, true, false},
        {"Expires before Date", {{"date", NOW_DATE}, {"expires", DAY_BEFORE}}, {"", "", 0}, true, false},
        {"the obsolete date forms",
         {{"date", "Monday, 13-Nov-23 22:13:20 GMT"}, {"expires", "Wed Nov 15 22:13:20 2023"}},
         {"", "", 2 * DAY},
         true,
         false},
        {"an impossible day", {{"expires", "Thu, 31 Feb 2023 22:13:20 GMT"}, {"cache-control", "max-age=x"}}, {}, false, false},
        {"a date past 2038", {{"date", NOW_DATE}, {"expires", "Sat, 14 Nov 2043 22:13:20 GMT"}}, {"", "", 7305 * DAY}, true, false},
        {"max-age wins over Expires",
         {{"expires", DAY_AFTER}, {"cache-control", "max-age=60"}},
         {"", "", 60},
         true,
         false},
        {"no-store", {{"cache-control", "private, NO-STORE"}, {"etag", "\"x\""}}, {"\"x\"", "", 0}, false, true},
        {"an ETag of 256 bytes is kept", {{"etag", longest_etag}}, {longest_etag, "", 0}, false, false},
        // Outside input that fails its check is dropped as if it had not been sent.
        {"an ETag over 256 bytes", {{"etag", overlong_etag}}, {}, false, false},
        {"an ETag with a control character", {{"etag", "\"a\x01b\""}}, {}, false, false},
        {"an ETag with a blank", {{"etag", "\"a b\""}}, {}, false, false},
        {"an unparsable Expires", {{"date", NOW_DATE}, {"expires", "morgen"}}, {}, false, false},
        {"Expires 0", {{"expires", "0"}}, {}, false, false},
        {"max-age of -1", {{"cache-control", "max-age=-1"}}, {}, false, false},
        {"max-age of 10^30", {{"cache-control", "max-age=1000000000000000000000000000000"}}, {}, false, false},
        {"max-age above 2^31 - 1", {{"cache-control", "max-age=2147483648"}}, {}, false, false},
        {"max-age of 2^31 - 1", {{"cache-control", "max-age=2147483647"}}, {"", "", 2147483647}, true, false},
        {"a bad max-age leaves Expires", {{"cache-control", "max-age=x"}, {"expires", DAY_AFTER}}, {"", "", DAY}, true, false},
        {"a Last-Modified in the future", {{"last-modified", DAY_AFTER}}, {}, false, false},
        {"a Last-Modified that does not parse", {{"last-modified", "gestern"}}, {}, false, false},
        {"a Last-Modified with a line break", {{"last-modified", DAY_BEFORE + "\r\nX: 1"}}, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CachePolicy policy = cache_policy(c.headers, NOW);
        EXPECT_EQ(policy.record.etag, c.record.etag);
        EXPECT_EQ(policy.record.last_modified, c.record.last_modified);
        EXPECT_EQ(policy.record.lifetime_secs, c.record.lifetime_secs);
        EXPECT_EQ(policy.lifetime_given, c.lifetime_given);
        EXPECT_EQ(policy.no_store, c.no_store);
    }
}

TEST(CachePolicy, FreshForTheLongerOfSevenDaysAndTheLifetime) {
    EXPECT_EQ(fresh_secs({}), 7 * DAY);
    EXPECT_EQ(fresh_secs({"", "", 60}), 7 * DAY);
    EXPECT_EQ(fresh_secs({"", "", 30 * DAY}), 30 * DAY);
}

TEST(CachePolicy, ConditionalHeadersCarryOnlyTheValidatorsThere) {
    EXPECT_EQ(conditional_headers({"\"v1\"", DAY_BEFORE, 0}),
              (std::vector<std::string>{"If-None-Match: \"v1\"", "If-Modified-Since: " + DAY_BEFORE}));
    EXPECT_EQ(conditional_headers({"", DAY_BEFORE, 0}), (std::vector<std::string>{"If-Modified-Since: " + DAY_BEFORE}));
    EXPECT_EQ(conditional_headers({"\"v1\"", "", 0}), (std::vector<std::string>{"If-None-Match: \"v1\""}));
    EXPECT_TRUE(conditional_headers({}).empty());
    // A record built by hand with a bad value still never puts it into a header.
    EXPECT_TRUE(conditional_headers({"\"a\r\nX: 1\"", "nie", 0}).empty());
}

TEST(TileRecordFile, ReadsBackWhatWasWrittenForTheSameBytesOnly) {
    const std::string tile("\x89PNG\r\n\x1a\n\0tile", 13);
    const TileRecord record{"\"v1\"", DAY_BEFORE, 3 * DAY};
    const std::string text = record_text(record, tile);
    EXPECT_EQ(parse_record(text, tile), record);
    EXPECT_EQ(parse_record(record_text({}, ""), ""), TileRecord{});

    // Damaged records and records of other bytes are no records.
    struct Case {
        const char* what;
        std::string text;
        std::string tile;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const Case damaged[] = {
        {"empty", "", tile},
        {"cut short", text.substr(0, text.size() / 2), tile},
        {"without its last line break", text.substr(0, text.size() - 1), tile},
        {"other bytes of the same length", text, std::string("\x89PNG\r\n\x1a\n\0tilf", 13)},
        {"a longer tile", text, tile + "x"},
        {"another layout", replaced("tropfblick-kachel 1", "tropfblick-kachel 2"), tile},
        {"an unknown line", text + "vary *\n", tile},
        {"a line twice", text + "lifetime 5\n", tile},
        {"a negative lifetime", replaced("lifetime 259200", "lifetime -5"), tile},
        {"an ETag with a control character", replaced("\"v1\"", "\"v\x7f\""), tile},
        {"a date that does not parse", replaced(DAY_BEFORE, "gestern"), tile},
        {"an oversized file", text + std::string(2000, '#'), tile},
    };
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_record(c.text, c.tile), std::nullopt);
    }
}

}  // namespace
