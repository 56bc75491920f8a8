// The shortest decimal form of a double: the digits a reader needs to get
// exactly the same double back, and not one more, with one 64x128-bit
// multiplication per bound. Inline, so that the writer of doubles has it
// without a call.
//
// A double v = c * 2^q is read back as v from every decimal inside its
// rounding interval, the half-way points to its neighbours, which include
// their ends when c is even (ties round to even). With k = floor(log10(2^q))
// the interval is less than 10^(k+1) wide, so the decimals to look at are
// few: the multiples of 10^(k+1) next to v (at most one of them lies in the
// interval, and when one does, no decimal is shorter), then the multiples of
// 10^k next to v (at least one of them does). All of it is worked out on v
// and its bounds scaled by 4 * 10^-k, computed as integers rounded to odd:
// the lowest bit says "a fraction was cut off", which keeps every
// comparison against a multiple of 4 exact.
#pragma once

#include <bit>
#include <cstdint>

#include "json/shortest_double_table.h"

namespace tervin {

// significand * 10^exponent. The significand has at most 17 digits and may
// end in zeros: the shortest digits are its digits without them. Dropping
// them takes a chain of divisions, while a digit writer sees them for free.
struct DecimalDouble {
    std::uint64_t significand;
    std::int32_t exponent;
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

// Exact over the exponents of doubles (and well beyond).
constexpr int floor_log10_pow2(int e) { return (e * 1262611) >> 22; }
constexpr int floor_log10_three_quarters_pow2(int e) { return (e * 1262611 - 524031) >> 22; }
constexpr int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }

static_assert(-floor_log10_pow2(kSubnormalExponent) == kMaxPowerOfTen);
static_assert(-floor_log10_pow2(kLargestExponent) == kMinPowerOfTen);
static_assert(-floor_log10_three_quarters_pow2(kSubnormalExponent + 1) <= kMaxPowerOfTen);

// The integer part of g * cp / 2^128, its lowest bit set when a fraction is
// cut off. The table's g lies just above the exact power, so an exact
// product shows a fraction below 2^-63, which counts as none.
inline std::uint64_t round_to_odd(const Power128 &g, std::uint64_t cp) {
    const Uint128 low = Uint128{g.low} * cp;
    const Uint128 high = Uint128{g.high} * cp + (low >> 64);
    const auto integer = static_cast<std::uint64_t>(high >> 64);
    const auto fraction = static_cast<std::uint64_t>(high);
    return integer | (fraction > 1 ? 1U : 0U);
}

// Below 2^53 an integral double is its own shortest form: every other
// decimal that reads back as it has a fraction, so more digits.
inline bool is_small_integer(std::uint64_t c, int q) {
    return q <= 0 && q > -kFractionBits - 1 && (c & ((std::uint64_t{1} << -q) - 1)) == 0;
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
    std::uint64_t c = fraction;
    int q = kSubnormalExponent;
    if (biased_exponent != 0) {
        c |= kHiddenBit;
        q = biased_exponent - kExponentBias;
        if (is_small_integer(c, q)) return {c >> -q, 0};
    }

    // Just above a power of two the double below is only half as far away
    // as the one above, so the interval reaches less far down.
    const bool narrow_below = fraction == 0 && biased_exponent > 1;
    const std::uint64_t cb = c << 2;
    const std::uint64_t cb_lower = narrow_below ? cb - 1 : cb - 2;
    const std::uint64_t cb_upper = cb + 2;
    const int k = narrow_below ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);

    // Scaling by 10^-k: the table holds it normalized to 128 bits; the rest
    // of the binary exponent (1 to 4) goes into the factor.
    const Power128 &g = kPowersOfTen[-k - kMinPowerOfTen];
    const int h = q + floor_log2_pow10(-k) + 1;
    const std::uint64_t vb = round_to_odd(g, cb << h);
    const std::uint64_t lower = round_to_odd(g, cb_lower << h) + (c & 1);
    const std::uint64_t upper = round_to_odd(g, cb_upper << h) - (c & 1);

    // s * 10^k <= v < (s + 1) * 10^k. All three answers are worked out and
    // one is picked without a branch: which one applies changes from
    // double to double in real data, so a branch would mostly mispredict.
    const std::uint64_t s = vb >> 2;
    const std::uint64_t s10 = s / 10;
    const bool down10_inside = lower <= 40 * s10;
    const bool up10_inside = 40 * s10 + 40 <= upper;
    const bool shorter = s >= 10 && down10_inside != up10_inside;

    const bool down_inside = lower <= 4 * s;
    const bool up_inside = 4 * s + 4 <= upper;
    // When both read back as v: the nearer one, on a tie the even one.
    const std::uint64_t midpoint = 4 * s + 2;
    const bool round_up = down_inside != up_inside ? up_inside : vb > midpoint || (vb == midpoint && (s & 1) != 0);

    const std::uint64_t significand = shorter ? s10 + (up10_inside ? 1 : 0) : s + (round_up ? 1 : 0);
    return {significand, shorter ? k + 1 : k};
}

}  // namespace tervin
