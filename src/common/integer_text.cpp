#include "common/integer_text.h"

#include <bit>
#include <cstring>

namespace tervin {
namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

using integer_text_detail::kDigitPairs;

constexpr std::uint64_t kPowersOfTen[] = {
    0ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
    1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
    100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
    1000000000000000000ULL, 10000000000000000000ULL,
};

// The number of decimal digits of `value`: log10 estimated from the bit
// length (1233 / 4096 is just below log10(2)), which is the digit count or
// one less, then corrected.
int decimal_digits(std::uint64_t value) {
    const int estimate = static_cast<int>(std::bit_width(value | 1)) * 1233 >> 12;  // 0..19
    return estimate + (value >= kPowersOfTen[estimate] ? 1 : 0);
}

}  // namespace

// From the last digits back, two at a time: a division by 100 is a
// multiplication, and the pair a table lookup.
char *write_unsigned(char *p, std::uint64_t value) {
    if (value < 10) {
        *p = static_cast<char>('0' + value);
        return p + 1;
    }
    if (value < 100) return write_two_digits(p, static_cast<unsigned>(value));
    char *const end = p + decimal_digits(value);
    char *q = end;
    while (value >= 100) {
        const std::uint64_t pair = value % 100;
        value /= 100;
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * pair, 2);
    }
    if (value >= 10) {
        std::memcpy(q - 2, kDigitPairs + 2 * value, 2);
    } else {
        q[-1] = static_cast<char>('0' + value);
    }
    return end;
}

char *write_padded_unsigned(char *p, std::uint64_t value, int width) {
    char *const end = p + width;
    char *q = end;
    for (; q - p >= 2; q -= 2) {
        std::memcpy(q - 2, kDigitPairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (q != p) *p = static_cast<char>('0' + value % 10);
    return end;
}

char *write_signed(char *p, std::int64_t value) {
    if (value >= 0) return write_unsigned(p, static_cast<std::uint64_t>(value));
    *p++ = '-';
    // The magnitude in unsigned arithmetic: INT64_MIN has no positive twin.
    return write_unsigned(p, ~static_cast<std::uint64_t>(value) + 1);
}

void append_unsigned(std::string &out, std::uint64_t value) {
    char text[kLongestIntegerText];
    out.append(text, static_cast<std::size_t>(write_unsigned(text, value) - text));
}

void append_signed(std::string &out, std::int64_t value) {
    char text[kLongestIntegerText];
    out.append(text, static_cast<std::size_t>(write_signed(text, value) - text));
}

void append_hex_byte(std::string &out, unsigned char byte) {
    const char digits[2] = {kLowerHexDigits[byte >> 4], kLowerHexDigits[byte & 0x0f]};
    out.append(digits, sizeof digits);
}

}  // namespace tervin
