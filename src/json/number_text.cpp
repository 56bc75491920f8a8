#include "json/number_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/integer_text.h"
#include "json/shortest_double.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tervin {
namespace {

// --- doubles -----------------------------------------------------------------
//
// All 17 digit places are made at once and kept in registers as ASCII
// bytes, first digit lowest, until they are stored at their final place in
// the text: reading freshly written digits back from memory to move them
// would cost more than making them.

__extension__ typedef unsigned __int128 Uint128;

// The 17 digit places of a significand in ASCII, '0' past its last
// digit: the first, then the next eight in `middle` and the last eight in
// `tail`, each the lowest byte first. `length` counts the significand's
// digits, `count` those up to the last that is not 0.
struct Digits {
    char first;
    std::uint64_t middle;
    std::uint64_t tail;
    int count;
    int length;
};

// The sixteen digits of two values below 10^8, `high` first, in ASCII (the
// first digit in the lowest byte of `middle`), and how many of them at the
// end are '0'.
struct SixteenDigits {
    std::uint64_t middle;
    std::uint64_t tail;
    int trailing_zeros;
};

#if defined(__SSE2__)

// Both values at once in 16-byte lanes: each split into two halves of four
// digits, every half copied into four 16-bit lanes and divided there by
// 1000, 100, 10 and 1 (a multiply-high by 2^k / 10^j rounded up, then one
// by a power of two; exact below 10^4); subtracting ten times the
// neighbouring lane's quotient leaves one digit per lane.
SixteenDigits sixteen_digits(std::uint32_t high, std::uint32_t low) {
    const __m128i values = _mm_set_epi64x(static_cast<long long>(low), static_cast<long long>(high));
    const __m128i first_halves = _mm_srli_epi64(_mm_mul_epu32(values, _mm_set1_epi32(static_cast<int>(0xd1b71759))), 45);
    const __m128i second_halves = _mm_sub_epi32(values, _mm_mul_epu32(first_halves, _mm_set1_epi32(10000)));
    // 32-bit lanes: the four halves in order; then as 16-bit lanes, times 4
    // for the precision of the multiply-high.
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
    const auto zero_mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    const __m128i ascii = _mm_add_epi8(bytes, _mm_set1_epi8('0'));
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(ascii)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ascii, ascii))),
            std::countl_zero(static_cast<std::uint16_t>(~zero_mask))};
}

#else

constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;

// The zero digits that end a word of eight ASCII digits that are not all
// zeros: its highest bytes that hold '0'.
int trailing_zero_digits(std::uint64_t digits) { return std::countl_zero(digits ^ kAsciiZeros) / 8; }

SixteenDigits sixteen_digits(std::uint32_t high, std::uint32_t low) {
    const std::uint64_t middle = eight_ascii_digits(high);
    const std::uint64_t tail = eight_ascii_digits(low);
    const int zeros = tail != kAsciiZeros     ? trailing_zero_digits(tail)
                      : middle != kAsciiZeros ? 8 + trailing_zero_digits(middle)
                                              : 16;
    return {middle, tail, zeros};
}

#endif

// The significand is scaled to exactly 17 digits first, so that all places
// are made at once and stand where they belong, without branches: the
// digit count of real data varies from double to double, and a
// mispredicted branch costs more than the spare digits.
Digits digits_of(const DecimalDouble &decimal) {
    const int length = decimal.length;
    const std::uint64_t scaled = decimal.significand * shortest_double_detail::kPowersOfTenInteger[17 - length];
    const auto head = static_cast<std::uint32_t>(scaled / 100000000);  // 9 digits, the first not 0
    const std::uint32_t first = head / 100000000;
    const SixteenDigits others =
        sixteen_digits(head - first * 100000000, static_cast<std::uint32_t>(scaled - std::uint64_t{head} * 100000000));
    return {static_cast<char>('0' + first), others.middle, others.tail, 17 - others.trailing_zeros, length};
}

// Stores 8 or 16 bytes of digits, the lowest byte first.
void store8(char *p, std::uint64_t bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &bytes, 8);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(bytes >> (8 * i));
    }
}

void store16(char *p, Uint128 bytes) {
    store8(p, static_cast<std::uint64_t>(bytes));
    store8(p + 8, static_cast<std::uint64_t>(bytes >> 64));
}

// Stores all 17 places at p.
void store_digits(char *p, const Digits &d) {
    p[0] = d.first;
    store8(p + 1, d.middle);
    store8(p + 9, d.tail);
}

char *put_exponent(char *p, int exponent) {
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;  // at most 324
    if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
    if (magnitude >= 10) *p++ = static_cast<char>('0' + magnitude / 10 % 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    return p;
}

// d1.d2...dn times 10^m. Writes up to 17 bytes past what it keeps.
char *put_double(char *p, const Digits &d, int m) {
    const int n = d.count;
    if (m < -5 || m > 15) {  // exponent notation: d1, "." and the others when there are
        *p = d.first;
        if (n == 1) return put_exponent(p + 1, m);
        p[1] = '.';
        store8(p + 2, d.middle);
        store8(p + 10, d.tail);
        return put_exponent(p + n + 1, m);
    }
    if (m < 0) {  // "0.", -m-1 zeros (at most 4), the digits
        std::memcpy(p, "0.0000", 6);
        p += 1 - m;
        store_digits(p, d);
        return p + n;
    }
    if (m >= n - 1) {  // the digits, m-n+1 zeros (those past the last digit), ".0"
        store_digits(p, d);
        std::memcpy(p + m + 1, ".0", 2);
        return p + m + 3;
    }
    // The first m+1 digits, ".", the others: the places after the first
    // stored again from the (m+1)th on, one byte further on, over the first
    // store's copy of them.
    const Uint128 after_first = d.middle | Uint128{d.tail} << 64;
    store_digits(p, d);
    store16(p + m + 2, after_first >> (8 * m));
    p[m + 1] = '.';
    return p + n + 1;
}

}  // namespace

// The sign and the special values are told from the bits, without a
// floating-point comparison; the sign goes out without a branch.
char *write_double(char *p, double value) {
    constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    constexpr std::uint64_t kInfinityBits = 0x7ffULL << 52;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::uint64_t magnitude = bits & ~kSignBit;
    if (magnitude >= kInfinityBits) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    *p = '-';
    p += bits >> 63;
    if (magnitude == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    const DecimalDouble decimal = shortest_decimal(std::bit_cast<double>(magnitude));
    const Digits digits = digits_of(decimal);
    return put_double(p, digits, decimal.exponent + digits.length - 1);
}

void append_double(std::string &out, double value) {
    char text[32 + kNumberWriteSlack];
    out.append(text, static_cast<std::size_t>(write_double(text, value) - text));
}

namespace number_text_detail {

bool decimal_to_double_far(std::uint64_t significand, std::int32_t exponent, double &out) {
    double value = static_cast<double>(significand);
    // 64 bits so that negating INT32_MIN and adding 308 cannot overflow.
    std::int64_t e = exponent;
    for (;;) {
        const std::int64_t magnitude = e < 0 ? -e : e;
        if (magnitude <= kLargestPowerOfTen) {
            const double power = kNearestPowersOfTen[static_cast<std::size_t>(magnitude)];
            if (e >= 0) {
                value *= power;
                if (std::isinf(value)) return false;
            } else {
                value /= power;
            }
            break;
        }
        if (value == 0.0) break;
        if (e >= 0) return false;
        // Below 10^-308 the power itself is not representable; scale down in
        // steps. Each step rounds, which is part of the defined result.
        value /= kNearestPowersOfTen[kLargestPowerOfTen];
        e += kLargestPowerOfTen;
    }
    out = value;
    return true;
}

}  // namespace number_text_detail

}  // namespace tervin
