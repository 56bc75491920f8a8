#include "common/integer_text.h"

#include <cstring>

namespace tervin {
namespace {

constexpr char kLowerHexDigits[] = "0123456789abcdef";

// 1 to 4 digits, no leading zero.
char *write_below_10000(char *p, std::uint32_t value) {
    if (value < 10) {
        *p = static_cast<char>('0' + value);
        return p + 1;
    }
    if (value < 100) return write_two_digits(p, value);
    const std::uint32_t high = value / 100;
    if (high < 10) {
        *p++ = static_cast<char>('0' + high);
    } else {
        p = write_two_digits(p, high);
    }
    return write_two_digits(p, value - high * 100);
}

char *write_four_digits(char *p, std::uint32_t value) {
    const std::uint32_t high = value / 100;
    return write_two_digits(write_two_digits(p, high), value - high * 100);
}

constexpr std::uint64_t kTenToThe8 = 100'000'000;

}  // namespace

// By the size of the value, so that the number of digits is known on each
// path without counting them first: a division by a power of ten is a
// multiplication, and a pair of digits a table lookup.
char *write_unsigned(char *p, std::uint64_t value) {
    if (value < 10'000) return write_below_10000(p, static_cast<std::uint32_t>(value));
    if (value < kTenToThe8) {
        const auto high = static_cast<std::uint32_t>(value / 10'000);
        return write_four_digits(write_below_10000(p, high), static_cast<std::uint32_t>(value) - high * 10'000);
    }
    const std::uint64_t high = value / kTenToThe8;
    const auto low = static_cast<std::uint32_t>(value - high * kTenToThe8);
    if (high < kTenToThe8) return write_eight_digits(write_unsigned(p, high), low);
    const std::uint64_t top = high / kTenToThe8;  // at most 1844
    p = write_below_10000(p, static_cast<std::uint32_t>(top));
    p = write_eight_digits(p, static_cast<std::uint32_t>(high - top * kTenToThe8));
    return write_eight_digits(p, low);
}

char *write_padded_unsigned(char *p, std::uint64_t value, int width) {
    char *const end = p + width;
    char *q = end;
    for (; q - p >= 8; q -= 8) {
        write_eight_digits(q - 8, static_cast<std::uint32_t>(value % kTenToThe8));
        value /= kTenToThe8;
    }
    for (; q - p >= 2; q -= 2) {
        write_two_digits(q - 2, static_cast<unsigned>(value % 100));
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
