#include "json/number_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/integer_text.h"
#include "json/shortest_double.h"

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

// The sixteen digits of two values below 10^8 in ASCII, `high`'s first:
// each value's eight in a word, the first digit in the lowest byte; and how
// many of the sixteen at the end are '0'.
struct SixteenDigits {
    std::uint64_t high_digits;
    std::uint64_t low_digits;
    int trailing_zeros;
};

SixteenDigits sixteen_ascii_digits(std::uint32_t high, std::uint32_t low) {
    constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;
    const std::uint64_t high_digits = eight_ascii_digits(high);
    const std::uint64_t low_digits = eight_ascii_digits(low);
    // The zero digits that end a word are its highest bytes that hold '0'.
    const int zeros = low_digits != kAsciiZeros    ? std::countl_zero(low_digits ^ kAsciiZeros) / 8
                      : high_digits != kAsciiZeros ? 8 + std::countl_zero(high_digits ^ kAsciiZeros) / 8
                                                   : 16;
    return {high_digits, low_digits, zeros};
}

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
        sixteen_ascii_digits(head - first * 100000000, static_cast<std::uint32_t>(scaled - std::uint64_t{head} * 100000000));
    return {static_cast<char>('0' + first), others.high_digits, others.low_digits, 17 - others.trailing_zeros, length};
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
