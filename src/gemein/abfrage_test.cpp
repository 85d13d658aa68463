#include "gemein/abfrage.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseQuery, DecodesAndLastValueWins) {
    QueryMap q = parse_query("bbox=47%2C15%3a48+17&z=1&z=7&&flag&=v&a=b=c");
    EXPECT_EQ(q["bbox"], "47,15:48 17");
    EXPECT_EQ(q["z"], "7");
    EXPECT_EQ(q.at("flag"), "");
    EXPECT_EQ(q.at(""), "v");
    EXPECT_EQ(q.at("a"), "b=c");
    EXPECT_TRUE(parse_query("").empty());
}

TEST(UrlDecode, EscapesAndTheirFailures) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"%2C", ","}, {"%3a", ":"}, {"a+b", "a b"}, {"%zz", "%zz"}, {"%", "%"}, {"%4", "%4"},
        {"x%4", "x%4"}, {"%41%", "A%"}, {"%+A", "\n"}, {"%-1", "%-1"}, {"%c3%a4", "\xc3\xa4"},
        {"%ff", "\xef\xbf\xbd"}, {"100%", "100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

}  // namespace
