// Integers as text: decimal digits, and the two lower-case hexadecimal
// digits of a byte (JSON's \u00XX escapes, UUIDs).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace tervin {

namespace integer_text_detail {
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace integer_text_detail

// Writes `value` (below 100) as two digits, zero-padded, and returns the end.
inline char *write_two_digits(char *p, unsigned value) {
    std::memcpy(p, integer_text_detail::kDigitPairs + 2 * value, 2);
    return p + 2;
}

// The eight digits of value < 10^8 in ASCII, zero-padded, the first in the
// lowest byte, made in lanes: the two halves of four digits side by side
// in one word, each halved into pairs, each pair into digits, every lane at
// once. The quotients are multiplications: a * 10486 >> 20 is a / 100 for
// a below 10^4, and b * 103 >> 10 is b / 10 for b below 100 (their errors
// stay below the gap to the next integer), and no lane's product reaches
// into the next lane.
inline std::uint64_t eight_ascii_digits(std::uint32_t value) {
    const std::uint32_t high_four = value / 10000;
    const std::uint64_t fours = high_four | std::uint64_t{value - high_four * 10000} << 32;
    const std::uint64_t hundreds = (fours * 10486 >> 20) & 0x0000007F0000007FULL;
    const std::uint64_t pairs = hundreds | (fours - hundreds * 100) << 16;
    const std::uint64_t tens = (pairs * 103 >> 10) & 0x000F000F000F000FULL;
    const std::uint64_t digits = tens | (pairs - tens * 10) << 8;
    return digits + 0x3030303030303030ULL;
}

// Writes `value` (below 10^8) as exactly eight digits and returns the end.
inline char *write_eight_digits(char *p, std::uint32_t value) {
    const std::uint64_t digits = eight_ascii_digits(value);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &digits, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(digits >> (8 * i));
    }
    return p + 8;
}

// The most bytes an integer's text takes: "-9223372036854775808" and
// "18446744073709551615" have 20.
inline constexpr std::size_t kLongestIntegerText = 20;

// Writes an integer as plain decimal digits, with "-" when negative, at
// `p` and returns the end; stores nothing past it.
char *write_unsigned(char *p, std::uint64_t value);
char *write_signed(char *p, std::int64_t value);

// Writes `value` with exactly `width` digits (1..19), zero-padded in
// front; `value` must be below 10^width.
char *write_padded_unsigned(char *p, std::uint64_t value, int width);

// The same, appended to a string.
void append_unsigned(std::string &out, std::uint64_t value);
void append_signed(std::string &out, std::int64_t value);

// Appends the byte as two lower-case hexadecimal digits ("0a", "ff").
void append_hex_byte(std::string &out, unsigned char byte);

}  // namespace tervin
