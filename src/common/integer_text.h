// Integers as text: decimal digits, and the two lower-case hexadecimal
// digits of a byte (JSON's \u00XX escapes, UUIDs).
#pragma once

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
