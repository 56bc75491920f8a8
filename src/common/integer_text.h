// Integers as text: decimal digits, and the two lower-case hexadecimal
// digits of a byte (JSON's \u00XX escapes, UUIDs).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// The sixteen digits of two values below 10^8 in ASCII, `high`'s first:
// each value's eight in a word, the first digit in the lowest byte; and how
// many of the sixteen at the end are '0'.
struct SixteenDigits {
    std::uint64_t high_digits;
    std::uint64_t low_digits;
    int trailing_zeros;
};

// A word at a time, for any target.
inline SixteenDigits sixteen_ascii_digits_by_words(std::uint32_t high, std::uint32_t low) {
    constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;
    const std::uint64_t high_digits = eight_ascii_digits(high);
    const std::uint64_t low_digits = eight_ascii_digits(low);
    // The zero digits that end a word are its highest bytes that hold '0'.
    const int zeros = low_digits != kAsciiZeros    ? std::countl_zero(low_digits ^ kAsciiZeros) / 8
                      : high_digits != kAsciiZeros ? 8 + std::countl_zero(high_digits ^ kAsciiZeros) / 8
                                                   : 16;
    return {high_digits, low_digits, zeros};
}

#if defined(__SSE2__) && defined(__x86_64__)

// Both values at once in 16-byte vectors (about half the instructions of
// two words, and no branch): each value split into two halves of four
// digits, every half copied into four 16-bit lanes and divided there by
// 1000, 100, 10 and 1 (a multiply-high by 4 * 2^k / 10^j rounded up, then
// one by a power of two: exact below 10^4); subtracting ten times the
// neighbouring lane's quotient leaves one digit per lane.
inline SixteenDigits sixteen_ascii_digits(std::uint32_t high, std::uint32_t low) {
    const __m128i values = _mm_set_epi64x(static_cast<long long>(low), static_cast<long long>(high));
    const __m128i div_10000 = _mm_set1_epi32(static_cast<int>(0xd1b71759));  // 2^45 / 10^4 rounded up
    const __m128i first_halves = _mm_srli_epi64(_mm_mul_epu32(values, div_10000), 45);
    const __m128i second_halves = _mm_sub_epi32(values, _mm_mul_epu32(first_halves, _mm_set1_epi32(10000)));
    // The four halves in order in 32-bit lanes, then in 16-bit lanes times 4
    // (below 2^16), each copied into four lanes.
    const __m128i halves = _mm_or_si128(first_halves, _mm_slli_epi64(second_halves, 32));
    const __m128i quadrupled = _mm_slli_epi16(_mm_packs_epi32(halves, halves), 2);
    const __m128i pairs = _mm_unpacklo_epi16(quadrupled, quadrupled);
    const __m128i dividends[2] = {_mm_unpacklo_epi32(pairs, pairs), _mm_unpackhi_epi32(pairs, pairs)};
    const __m128i reciprocals = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
    const __m128i shifts = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
    __m128i digits[2];
    for (int i = 0; i < 2; ++i) {
        const __m128i quotients = _mm_mulhi_epu16(_mm_mulhi_epu16(dividends[i], reciprocals), shifts);
        const __m128i tens = _mm_slli_epi64(_mm_mullo_epi16(quotients, _mm_set1_epi16(10)), 16);
        digits[i] = _mm_sub_epi16(quotients, tens);
    }
    const __m128i bytes = _mm_packus_epi16(digits[0], digits[1]);
    const auto zero_digits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    const __m128i ascii = _mm_add_epi8(bytes, _mm_set1_epi8('0'));
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(ascii)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ascii, ascii))),
            std::countl_zero(static_cast<std::uint16_t>(~zero_digits))};
}

#else

inline SixteenDigits sixteen_ascii_digits(std::uint32_t high, std::uint32_t low) {
    return sixteen_ascii_digits_by_words(high, low);
}

#endif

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
