// The shortest decimal form of a double: the digits a reader needs to get
// exactly the same double back, and not one more. Inline, so that the
// writer of doubles has it without a call.
//
// A double v = c * 2^q is read back as v from every decimal inside its
// rounding interval, the half-way points to its neighbours, which include
// their ends when c is even (ties round to even). The interval is scaled by
// a power of ten 10^-k chosen so that its upper end z, as an integer part
// z_i, has three more digits than the answer usually needs, and the
// interval's width as an integer delta_i lies between 100 and 1000. One
// 64x128-bit multiplication gives z_i; in most cases its remainder r
// modulo 1000 against delta_i settles the answer:
// - r below delta_i: z_i / 1000 (the shorter candidate) lies inside, and no
//   decimal with fewer digits does;
// - otherwise the answer is the multiple of 100 nearest to v below z_i,
//   found from r and delta_i by one division by 100.
// Only when these comparisons tie does the fractional part of a product
// decide, which a second multiplication gives. Powers of two, whose
// interval reaches only half as far down, have a case of their own that
// needs no multiplication at all.
#pragma once

#include <bit>
#include <cstdint>

#include "json/shortest_double_table.h"

namespace tervin {

// significand * 10^exponent. The significand has `length` digits, at most
// 17, and may end in zeros: the shortest digits are its digits without
// them. Dropping them takes a chain of divisions, while a digit writer sees
// them for free; and counting digits costs a table lookup that the
// conversion can mostly spare, as it knows the length within one.
struct DecimalDouble {
    std::uint64_t significand;
    std::int32_t exponent;
    int length;
};

namespace shortest_double_detail {

__extension__ typedef unsigned __int128 Uint128;

constexpr int kFractionBits = 52;
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << kFractionBits;
constexpr std::uint64_t kFractionMask = kHiddenBit - 1;
// v = c * 2^(biased exponent - kExponentBias) for normal doubles, with the
// hidden bit in c; subnormals share the exponent of the smallest normals.
constexpr int kExponentBias = 1075;
constexpr int kSubnormalExponent = 1 - kExponentBias;
constexpr int kLargestExponent = 2046 - kExponentBias;

// The scaled upper end carries kKappa + 1 digits more than its quotient by
// kLargerDivisor.
constexpr int kKappa = 2;
constexpr std::uint32_t kLargerDivisor = 1000;
constexpr std::uint32_t kSmallerDivisor = 100;

// Exact over the exponents of doubles (and well beyond).
constexpr int floor_log10_pow2(int e) { return (e * 1262611) >> 22; }
constexpr int floor_log10_three_quarters_pow2(int e) { return (e * 1262611 - 524031) >> 22; }
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

static_assert(kKappa - floor_log10_pow2(kSubnormalExponent) <= kMaxPowerOfTen);
static_assert(kKappa - floor_log10_pow2(kLargestExponent) >= kMinPowerOfTen);
static_assert(-floor_log10_three_quarters_pow2(kSubnormalExponent + 1) <= kMaxPowerOfTen);
static_assert(-floor_log10_three_quarters_pow2(kLargestExponent) >= kMinPowerOfTen);

inline const Power128 &power_of_ten(int e) { return kPowersOfTen[e - kMinPowerOfTen]; }

constexpr std::uint64_t kPowersOfTenInteger[] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
    1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
    100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
};

// The number of decimal digits of 1 <= value < 10^17: log10 estimated from
// the bit length (1233 / 4096 is just below log10(2)), then corrected.
inline int decimal_length(std::uint64_t value) {
    const int estimate = static_cast<int>(std::bit_width(value)) * 1233 >> 12;
    return estimate + (value >= kPowersOfTenInteger[estimate] ? 1 : 0);
}

inline DecimalDouble decimal(std::uint64_t significand, int exponent) {
    return {significand, exponent, decimal_length(significand)};
}

// The integer part of x * g / 2^128, and whether the product has no
// fraction.
struct IntegerPart {
    std::uint64_t value;
    bool is_integer;
};

inline IntegerPart multiply_upper(std::uint64_t x, const Power128 &g) {
    const Uint128 high = Uint128{g.high} * x + (Uint128{g.low} * x >> 64);
    return {static_cast<std::uint64_t>(high >> 64), static_cast<std::uint64_t>(high) == 0};
}

// The lowest bit of the integer part of x * g / 2^(128 - beta), and whether
// it has no fraction: the low 128 bits of the product decide both.
struct Parity {
    bool odd;
    bool is_integer;
};

inline Parity multiply_parity(std::uint64_t x, const Power128 &g, int beta) {
    const Uint128 low_product = Uint128{g.low} * x;
    const std::uint64_t high = g.high * x + static_cast<std::uint64_t>(low_product >> 64);
    const auto low = static_cast<std::uint64_t>(low_product);
    return {((high >> (64 - beta)) & 1) != 0, ((high << beta) | (low >> (64 - beta))) == 0};
}

// Below 2^53 an integral double is its own shortest form: every other
// decimal that reads back as it has a fraction, so more digits.
inline bool is_small_integer(std::uint64_t c, int q) {
    return q <= 0 && q > -kFractionBits - 1 && (c & ((std::uint64_t{1} << -q) - 1)) == 0;
}

// v = 2^52 * 2^q, not the smallest normal exponent: the double below is
// only half as far away as the one above. The interval's ends follow from
// the power of ten itself, and so does the candidate nearest to v.
inline DecimalDouble shortest_of_power_of_two(int q) {
    const int minus_k = floor_log10_three_quarters_pow2(q);
    const int beta = q + floor_log2_pow10(-minus_k);
    const std::uint64_t g = power_of_ten(-minus_k).high;
    const int shift = 64 - kFractionBits - 1 - beta;
    std::uint64_t lower = (g - (g >> (kFractionBits + 2))) >> shift;
    const std::uint64_t upper = (g + (g >> (kFractionBits + 1))) >> shift;
    // The lower end is an integer, so inside, only for q = 2 and 3.
    if (q < 2 || q > 3) ++lower;
    const std::uint64_t shorter = upper / 10;
    if (lower <= shorter * 10) return decimal(shorter, minus_k + 1);
    std::uint64_t nearest = ((g >> (shift - 1)) + 1) / 2;
    // For q = -77 the two nearest candidates lie equally far: the even one.
    if (q == -77 && (nearest & 1) != 0) {
        --nearest;
    } else if (nearest < lower) {
        ++nearest;
    }
    return decimal(nearest, minus_k);
}

// The general case: any c and q but those of powers of two.
inline DecimalDouble shortest_in_interval(std::uint64_t c, int q) {
    const int minus_k = floor_log10_pow2(q) - kKappa;
    const int beta = q + floor_log2_pow10(-minus_k);
    const Power128 &g = power_of_ten(-minus_k);
    const auto delta = static_cast<std::uint32_t>(g.high >> (63 - beta));
    const std::uint64_t two_c = c << 1;
    const IntegerPart upper = multiply_upper((two_c | 1) << beta, g);
    // The ends of the interval belong to it when c is even.
    const bool ends_included = (c & 1) == 0;
    // For a normal double, c * 2^q / 10^floor(log10(2^q)) lies in
    // [2^52, 2^53 * 10), so the scaled upper end has 18 or 19 digits: the
    // shorter candidate 15 or 16, the other 16 or 17. (Subnormals have
    // fewer; the caller counts theirs.)
    const auto length_of = [](std::uint64_t significand, int digits_at_least) {
        return digits_at_least + (significand >= kPowersOfTenInteger[digits_at_least] ? 1 : 0);
    };

    std::uint64_t shorter = upper.value / kLargerDivisor;
    auto remainder = static_cast<std::uint32_t>(upper.value - kLargerDivisor * shorter);
    if (remainder < delta) {
        if (remainder != 0 || !upper.is_integer || ends_included)
            return {shorter, minus_k + kKappa + 1, length_of(shorter, 15)};
        // The upper end itself, excluded: one step down.
        --shorter;
        remainder = kLargerDivisor;
    } else if (remainder == delta) {
        const Parity lower = multiply_parity(two_c - 1, g, beta);
        if (lower.odd || (lower.is_integer && ends_included))
            return {shorter, minus_k + kKappa + 1, length_of(shorter, 15)};
    }

    // The multiple of 10^minus_k nearest to v: (distance from the upper end,
    // rounded) / 100 steps below it. On an exact multiple of 100 the
    // rounding may have gone either way, which the parity of v's own product
    // settles, and a tie goes to the even candidate.
    const std::uint32_t distance = remainder + kSmallerDivisor / 2 - delta / 2;
    const std::uint32_t steps = distance / kSmallerDivisor;
    std::uint64_t nearest = 10 * shorter + steps;
    if (distance == steps * kSmallerDivisor) {
        const Parity center = multiply_parity(two_c, g, beta);
        const bool approximate_odd = ((distance ^ (kSmallerDivisor / 2)) & 1) != 0;
        if (center.odd != approximate_odd || ((nearest & 1) != 0 && center.is_integer)) --nearest;
    }
    return {nearest, minus_k + kKappa, length_of(nearest, 16)};
}

}  // namespace shortest_double_detail

// For a finite value above zero: the decimal with the fewest significant
// digits that reads back as `value` under round-to-nearest-even; of several
// such, the one nearest to `value`, and of two equally near, the one whose
// last digit is even.
inline DecimalDouble shortest_decimal(double value) {
    using namespace shortest_double_detail;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const std::uint64_t fraction = bits & kFractionMask;
    const auto biased_exponent = static_cast<int>(bits >> kFractionBits) & 0x7ff;
    if (biased_exponent == 0) [[unlikely]] {
        DecimalDouble subnormal = shortest_in_interval(fraction, kSubnormalExponent);
        subnormal.length = decimal_length(subnormal.significand);
        return subnormal;
    }
    const std::uint64_t c = fraction | kHiddenBit;
    const int q = biased_exponent - kExponentBias;
    if (is_small_integer(c, q)) return decimal(c >> -q, 0);
    if (fraction == 0 && biased_exponent > 1) return shortest_of_power_of_two(q);
    return shortest_in_interval(c, q);
}

}  // namespace tervin
