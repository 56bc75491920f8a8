// The sixteen significant digits of a double's shortest form, made in one
// go for the number text (number_text.cpp is their one user).
#pragma once

#include <bit>
#include <cstdint>

#include "common/integer_text.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tervin {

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

}  // namespace tervin
