#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/integer_text.h"

namespace tervin {
namespace {

TEST(IntegerText, ExactAtTheLimits) {
    std::string out;
    append_unsigned(out, 0);
    out += ' ';
    append_unsigned(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    append_signed(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    append_signed(out, std::numeric_limits<std::int64_t>::max());
    out += ' ';
    append_signed(out, -1);
    EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 9223372036854775807 -1");
}

// The writer takes a different path for each size of number; every digit
// count's first and last value and random ones read as std::to_chars has it.
TEST(IntegerText, EveryDigitCountAgreesWithToChars) {
    std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max()};
    std::uint64_t power = 1;
    for (int digits = 1; digits <= 19; ++digits) {
        power *= 10;
        values.insert(values.end(), {power - 1, power, power + 1});
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 10'000; ++i) values.push_back(random() >> (random() % 64));
    for (const std::uint64_t value : values) {
        char expected[24];
        const auto end = std::to_chars(expected, expected + sizeof expected, value).ptr;
        std::string out;
        append_unsigned(out, value);
        ASSERT_EQ(out, std::string(expected, end));
    }
}

TEST(IntegerText, PaddedToTheirWidth) {
    char text[24];
    const auto padded = [&](std::uint64_t value, int width) {
        return std::string(text, write_padded_unsigned(text, value, width));
    };
    EXPECT_EQ(padded(0, 1), "0");
    EXPECT_EQ(padded(7, 3), "007");
    EXPECT_EQ(padded(120, 3), "120");
    EXPECT_EQ(padded(5, 6), "000005");
    EXPECT_EQ(padded(1, 9), "000000001");
    EXPECT_EQ(padded(123456789, 9), "123456789");
    EXPECT_EQ(padded(2024, 4), "2024");
    EXPECT_EQ(padded(1234567890123456789, 19), "1234567890123456789");
}

// The doubles' digit lanes: the vector form where the target has one and
// the word form elsewhere give the same digits and the same count of '0's
// at the end, including the all-zero and all-nine halves.
TEST(IntegerText, SixteenDigitsAgreeAcrossForms) {
    const std::uint32_t edges[] = {0, 1, 9, 10, 9999, 10000, 10001, 99990000, 10000000, 12345678, 99999999, 50000000};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const std::uint32_t high : edges)
        for (const std::uint32_t low : edges) pairs.emplace_back(high, low);
    std::mt19937 random(11);
    for (int i = 0; i < 100'000; ++i) {
        // Random values, and values whose last digits are zeros.
        const std::uint32_t scale = std::uint32_t{1} << (random() % 4 * 4);
        pairs.emplace_back(random() % 100000000, random() % (100000000 / scale) * scale);
    }
    for (const auto &[high, low] : pairs) {
        char expected[17];
        write_eight_digits(write_eight_digits(expected, high), low);
        const std::string digits(expected, 16);
        const int zeros = static_cast<int>(16 - (digits.find_last_not_of('0') + 1));
        for (const SixteenDigits form : {sixteen_ascii_digits(high, low), sixteen_ascii_digits_by_words(high, low)}) {
            std::string text;
            for (const std::uint64_t word : {form.high_digits, form.low_digits})
                for (int i = 0; i < 8; ++i) text += static_cast<char>(word >> (8 * i));
            ASSERT_EQ(text, digits);
            ASSERT_EQ(form.trailing_zeros, zeros) << digits;
        }
    }
}

TEST(IntegerText, HexBytesAreTwoLowerCaseDigits) {
    std::string out = "x";
    const unsigned char bytes[] = {0x00, 0x09, 0x0a, 0x1f, 0x7f, 0xa0, 0xff};
    for (const unsigned char byte : bytes) append_hex_byte(out, byte);
    EXPECT_EQ(out, "x00090a1f7fa0ff");
}

}  // namespace
}  // namespace tervin
