/*
 * Runs the text helpers over small inputs with known answers, with most weight on what the parsers
 * and the UTF-8 check must refuse.
 */
#include "gemein/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Text, FillPutsArgumentsIntoSlotsInOrder) {
    EXPECT_EQ(fill("a {} b {} c", 1, "x"), "a 1 b x c");
    // The smallest value is written as a subtraction because 9223372036854775808 on its own does
    // not fit the signed type.
    EXPECT_EQ(fill("{}", std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
    EXPECT_EQ(fill("no slot", 5), "no slot");
    EXPECT_EQ(fill("{} {}", std::string("only one")), "only one {}");
}

TEST(Text, ParseI64) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // Both ends of the 64-bit range must parse, while a larger number is refused instead of being
    // cut to the limit. "007" is read as decimal.
    const Case cases[] = {
        {"0", 0}, {"007", 7}, {"+12", 12}, {"-1", -1}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"99999999999999999999", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"1.5", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.expected) << c.text;
}

TEST(Text, ParseF64) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    // "1e999" is accepted as infinity, unlike an integer overflow. "0x10" fails because the
    // grammar stops after the 0.
    const Case cases[] = {
        {"47", 47.0}, {"-2", -2.0}, {"8.7", 8.7}, {"+1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0},
        {"1E-2", 0.01}, {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"x", std::nullopt},
        {"", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
        {"1e", std::nullopt}, {".", std::nullopt}, {"infinit", std::nullopt}, {"1e999", INFINITY},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.expected) << c.text;
    // Kept out of the table since NaN never equals an expected value.
    auto nan = parse_f64("NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    // Sequences of two, three and four bytes in a row.
    EXPECT_TRUE(is_valid_utf8("\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // truncated
}

TEST(Text, LossyConversionReplacesEachBadSequenceOnce) {
    // The literal is split because "b" is a hexadecimal digit and would otherwise be taken into
    // the \xff escape.
    EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(to_utf8_lossy("\xe2\x82" "x"), "\xef\xbf\xbd" "x");   // truncated sequence: one mark
    EXPECT_EQ(to_utf8_lossy("\xc3\xa4"), "\xc3\xa4");
}

TEST(Text, OsErrorTextHasDescriptionAndNumber) {
    // Number and wording are those of Linux.
    EXPECT_EQ(os_error_text(98), "Address already in use (os error 98)");
}

}  // namespace
