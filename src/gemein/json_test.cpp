/*
 * Pins down the exact text that write_json produces and the inputs that parse_json refuses, along
 * with the accessors and round_to. Most tests run a table or a few literals through one function
 * and compare whole results. For errors they look only for the telling part of the text, such as
 * the position, because the rest is the library's wording.
 */
#include "gemein/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(JsonWrite, FollowsTheWritingRules) {
    struct Case {
        Json value;
        const char* expected;
    };
    // A float gets ".0" only if its shortest form has neither point nor exponent: 19.0 becomes
    // "19" and then "19.0", while 1e21 stays "1e+21". The integer 2 in the array stays bare. The
    // byte 0x7f takes the library's escaping route and still comes out unchanged.
    const Case cases[] = {
        {Json(19.0), "19.0"},
        {Json(48.037499999999994), "48.037499999999994"},
        {Json(-0.5), "-0.5"},
        {Json(1e21), "1e+21"},
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(-std::numeric_limits<double>::infinity()), "null"},
        // Shortest round trip where a fixed 17-digit writer is not shortest.
        {Json(97.491695), "97.491695"},
        {Json(45.96244444444444), "45.96244444444444"},
        {Json(1e23), "1e+23"},
        {Json(-0.0), "-0.0"},
        {Json(0.0), "0.0"},
        {Json(270.0), "270.0"},
        {Json(5e-324), "5e-324"},
        {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
        {Json(123456789012345680.0), "123456789012345680.0"},
        {Json(0.1), "0.1"},
        {Json::array({19.0, 1e23, std::numeric_limits<double>::quiet_NaN(), 2}), "[19.0,1e+23,null,2]"},
        {Json{{"lat", 97.491695}, {"t", -0.0}}, R"({"lat":97.491695,"t":-0.0})"},
        {Json(std::int64_t{-17}), "-17"},
        {Json::parse(R"({"z":1,"a":{"b":[1,2.5]},"Z":"x"})"), R"({"Z":"x","a":{"b":[1,2.5]},"z":1})"},
        {Json("tab\tquote\"back\\\u00e4"), "\"tab\\tquote\\\"back\\\\\u00e4\""},
        {Json::object(), "{}"},
        {Json{{"a\"b\x01", true}, {"", nullptr}}, R"({"":null,"a\"b\u0001":true})"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json("\x7f"), "\"\x7f\""},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.expected);
}

TEST(JsonWrite, FloatsReadBackToTheSameValueAndStayFloats) {
    const double values[] = {97.491695, 45.96244444444444, 1e23, 19.0, -0.0, 5e-324, 2.2250738585072014e-308,
                             1.7976931348623157e308, 0.1 + 0.2, 1e-7, 48.037499999999994, 1e15, 9007199254740993.0};
    for (double v : values) {
        std::string text = write_json(Json(v));
        Json back = Json::parse(text);
        // Without the added ".0", 19.0 would be written as 19 and read back as an integer.
        EXPECT_TRUE(back.is_number_float()) << text;
        // Bits are compared because -0.0 == 0.0 holds, so a lost sign would go unnoticed.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()), std::bit_cast<std::uint64_t>(v)) << text;
    }
}

TEST(JsonWrite, KeysInByteOrderEvenAboveAscii) {
    Json j;
    j["\xc3\xa4"] = 1;  // U+00E4 sorts after every ASCII key
    j["z"] = 2;
    j["A"] = 3;
    // The keys went in in the reverse of this order, so an object keeping insertion order would
    // fail here.
    EXPECT_EQ(write_json(j), "{\"A\":3,\"z\":2,\"\xc3\xa4\":1}");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
    // The literals are split before b because b is a hex digit and would otherwise be read as part
    // of the escape. One bad byte becomes one U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(write_json(Json("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JsonRead, ErrorsNameLineAndColumn) {
    auto r = parse_json("[1,\n2,\n x]");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("line 3, column 2"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("column"), std::string::npos) << r.error().text;
    // Error texts must stay on one line even when the input has line breaks.
    EXPECT_EQ(r.error().text.find('\n'), std::string::npos);

    EXPECT_FALSE(parse_json("[1] x"));          // trailing content
    EXPECT_FALSE(parse_json(""));
    EXPECT_FALSE(parse_json("\"\xff\""));       // invalid UTF-8
    EXPECT_TRUE(parse_json(" [1] \n"));         // surrounding whitespace is fine
}

TEST(JsonRead, ANulByteIsAFaultNotTheEnd) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes; a plain literal would be cut at the first one. The case
    // with 200 brackets has them after the NUL, where they must not turn the fault into a nesting
    // error.
    const std::string cases[] = {
        "[1]\0"s, "[1]\0x"s, "{\"a\":1} \n\0{}"s, "[1]\0"s + std::string(200, '['), "\0"s, "[\"a\0\"]"s, "[1,\0 2]"s,
    };
    for (const std::string& text : cases) {
        auto r = parse_json(text);
        EXPECT_FALSE(r) << ::testing::PrintToString(text);
    }
    auto after = parse_json("[1]\n \0[]"s);
    ASSERT_FALSE(after);
    // The NUL follows one space on the second line, and columns count from 1 with the byte itself
    // included, hence column 2.
    EXPECT_NE(after.error().text.find("line 2, column 2"), std::string::npos) << after.error().text;
    EXPECT_NE(after.error().text.find("NUL"), std::string::npos) << after.error().text;
    // A fault before the NUL is the one reported.
    auto early = parse_json("[1,]\0"s);
    ASSERT_FALSE(early);
    // The text before the NUL, "[1,]", is parsed first and its own error is returned.
    EXPECT_EQ(early.error().text.find("NUL"), std::string::npos) << early.error().text;
}

TEST(JsonRead, NestingLimitIs128Levels) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(128)));
    auto deep = parse_json(nested(129));
    ASSERT_FALSE(deep);
    // The 129th opening bracket is the first beyond the limit, and its column is its place counted
    // from 1.
    EXPECT_NE(deep.error().text.find("line 1, column 129"), std::string::npos) << deep.error().text;
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json("[\"" + std::string(300, '[') + "\"]"));
    // The string starts with an escaped quote. If the scan did not skip the character after a
    // backslash, it would think the string had ended and count the 300 braces.
    EXPECT_TRUE(parse_json("[\"\\\"" + std::string(300, '{') + "\"]"));
    // A syntax error before the too-deep bracket is the error a reader meets first.
    auto early = parse_json("[tru" + nested(200));
    ASSERT_FALSE(early);
    // The prefix before the too-deep bracket already breaks at "tru[", its fifth byte, so that
    // syntax error wins over the nesting error.
    EXPECT_EQ(early.error().text.find("nesting"), std::string::npos) << early.error().text;
}

TEST(JsonRead, AccessorsTreatWrongTypesAsAbsent) {
    Json j = Json::parse(R"({"i":5,"big":18446744073709551615,"f":1.5,"s":"x","a":[],"o":{}})");
    EXPECT_EQ(integer_value(j["i"]), 5);
    // 18446744073709551615 is above the signed 64-bit maximum, so it counts as absent rather than
    // wrapping to -1.
    EXPECT_EQ(integer_value(j["big"]), std::nullopt);
    // A fraction is not cut down to 1; floats are never taken as integers.
    EXPECT_EQ(integer_value(j["f"]), std::nullopt);
    EXPECT_EQ(number_value(j["i"]), 5.0);
    EXPECT_EQ(number_value(j["s"]), std::nullopt);
    EXPECT_NE(array_member(j, "a"), nullptr);
    EXPECT_EQ(array_member(j, "o"), nullptr);
    EXPECT_EQ(object_member(j, "a"), nullptr);
    EXPECT_EQ(member(j, "missing"), nullptr);
    EXPECT_EQ(member(Json::array(), "a"), nullptr);
    ASSERT_NE(string_value(j["s"]), nullptr);
    EXPECT_EQ(*string_value(j["s"]), "x");
}

TEST(Rounding, HalvesAwayFromZero) {
    struct Case {
        double x;
        int decimals;
        double expected;
    };
    // The ties are exact in binary, so they test the rounding rule itself: 0.25 times 10 is 2.5,
    // which rounds to 3 and gives 0.3. In the last case 482099.6 rounds to 482100 and gives 48.21.
    const Case cases[] = {
        {2.5, 0, 3.0},   {-2.5, 0, -3.0}, {0.25, 1, 0.3},   {-0.25, 1, -0.3}, {359.5, 0, 360.0},
        {3.25, 1, 3.3},  {-3.26, 1, -3.3}, {48.21004, 4, 48.21}, {48.20996, 4, 48.21},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to(c.x, c.decimals), c.expected) << c.x << " " << c.decimals;
    // NaN equals nothing, itself included, so it cannot stand in the table above.
    EXPECT_TRUE(std::isnan(round_to(std::nan(""), 1)));
}

}  // namespace
