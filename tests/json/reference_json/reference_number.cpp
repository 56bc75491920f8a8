// Every step here follows the wording of the reading rules for numbers,
// clause by clause, and favours being obviously right over being quick: the
// digits' nearest double and the powers of ten are rounded by hand from
// exact big integers, so that nothing (no table, no library conversion)
// is shared with the engine that this reading checks.
#include "json/reference_json/reference_number.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tervin::reference {
namespace {

// A non-negative integer of any size, 32 bits per limb, lowest limb first.
class BigInteger {
public:
    explicit BigInteger(std::uint64_t value) {
        while (value != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(value));
            value >>= 32;
        }
    }

    void multiply_by(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::uint32_t &limb : limbs_) {
            const std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    }

    // The number of bits up to and including the highest one set.
    std::size_t bit_length() const {
        if (limbs_.empty()) return 0;
        std::size_t length = 32 * limbs_.size();
        for (std::uint32_t top = limbs_.back(); (top & 0x80000000U) == 0; top <<= 1) --length;
        return length;
    }

    bool bit(std::size_t index) const {
        const std::size_t limb = index / 32;
        return limb < limbs_.size() && (limbs_[limb] >> (index % 32) & 1) != 0;
    }

private:
    std::vector<std::uint32_t> limbs_;
};

// The double nearest to `value`, a tie going to the even significand.
double nearest_double(const BigInteger &value) {
    constexpr std::size_t kSignificandBits = 53;
    const std::size_t length = value.bit_length();
    const std::size_t dropped = length > kSignificandBits ? length - kSignificandBits : 0;
    std::uint64_t kept = 0;
    for (std::size_t i = length; i > dropped; --i) kept = kept << 1 | (value.bit(i - 1) ? 1 : 0);
    if (dropped > 0) {
        const bool half = value.bit(dropped - 1);
        bool below_half = false;
        for (std::size_t i = 0; i + 1 < dropped; ++i) below_half = below_half || value.bit(i);
        if (half && (below_half || (kept & 1) != 0)) ++kept;  // may reach 2^53, still exact
    }
    // `kept` has at most 54 bits and is a power of two when it has 54, so
    // both the conversion and the scaling are exact.
    return std::ldexp(static_cast<double>(kept), static_cast<int>(dropped));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view digits_from(std::string_view text, std::size_t &at) {
    const std::size_t begin = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return text.substr(begin, at - begin);
}

// Whether digits without leading zeros stand for at most `limit`.
bool at_most(std::string_view digits, std::string_view limit) {
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

std::uint64_t plain_value(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// "s converted to the nearest double, then multiplied by P(e) when e is 0
// or more, or divided by P(-e) when e is negative", with the clauses for e
// outside -308..308. False for "number out of range".
bool scaled(std::uint64_t s, std::int64_t e, double &value) {
    value = nearest_double(BigInteger(s));
    if (e > 308) {
        return value == 0;  // a zero stays zero; anything else is out of range
    }
    while (e < -308) {
        if (value == 0) return true;
        value = value / nearest_power_of_ten(308);
        e += 308;
    }
    if (e >= 0) {
        value = value * nearest_power_of_ten(static_cast<int>(e));
        return !std::isinf(value);
    }
    value = value / nearest_power_of_ten(static_cast<int>(-e));
    return true;
}

NumberReading double_reading(bool negative, double magnitude, std::size_t consumed) {
    NumberReading reading{NumberReading::Kind::Double};
    reading.double_value = negative ? -magnitude : magnitude;  // "the sign is applied last"
    reading.consumed = consumed;
    return reading;
}

NumberReading out_of_range(std::size_t consumed) {
    NumberReading reading{NumberReading::Kind::OutOfRange};
    reading.consumed = consumed;
    return reading;
}

}  // namespace

double nearest_power_of_ten(int k) {
    static const std::array<double, 309> powers = [] {
        std::array<double, 309> table{};
        BigInteger power(1);
        for (double &entry : table) {
            entry = nearest_double(power);
            power.multiply_by(10);
        }
        return table;
    }();
    return powers.at(static_cast<std::size_t>(k));
}

NumberReading read_number_text(std::string_view text) {
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    const std::string_view integer_digits = digits_from(text, at);
    std::string_view fraction_digits;
    const bool has_fraction = at < text.size() && text[at] == '.';
    if (has_fraction) fraction_digits = digits_from(text, ++at);
    const bool has_exponent = at < text.size() && (text[at] == 'e' || text[at] == 'E');
    bool exponent_negative = false;
    std::size_t exponent_start = at;
    std::string_view exponent_digits;
    if (has_exponent) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) exponent_negative = text[at++] == '-';
        exponent_start = at;
        exponent_digits = digits_from(text, at);
    }

    // Number kinds: integers in range are exact; "-0" is a double.
    if (!has_fraction && !has_exponent) {
        if (!negative && at_most(integer_digits, "18446744073709551615")) {
            NumberReading reading{NumberReading::Kind::Unsigned};
            reading.unsigned_value = plain_value(integer_digits);
            reading.consumed = text.size();
            return reading;
        }
        if (negative && integer_digits != "0" && at_most(integer_digits, "9223372036854775808")) {
            NumberReading reading{NumberReading::Kind::Negative};
            const std::uint64_t magnitude = plain_value(integer_digits);
            reading.negative_value = magnitude == std::uint64_t{1} << 63
                                         ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
            reading.consumed = text.size();
            return reading;
        }
    }

    // The significand s and the decimal exponent e.
    std::uint64_t s = 0;
    std::int64_t e = 0;
    const auto can_add = [&s](std::uint64_t digit) {
        return s < 1844674407370955161U || (s == 1844674407370955161U && digit <= 5);
    };
    bool integer_full = false;
    for (const char c : integer_digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!integer_full && can_add(digit)) {
            s = s * 10 + digit;
        } else {
            integer_full = true;  // this digit and the rest are not added
            e += 1;
        }
    }
    for (const char c : fraction_digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!can_add(digit)) break;  // this digit and the rest are skipped
        s = s * 10 + digit;
        e -= 1;
    }
    if (has_exponent) {
        std::int64_t value = 0;
        for (std::size_t i = 0; i < exponent_digits.size(); ++i) {
            value = value * 10 + (exponent_digits[i] - '0');
            if (value > kInt32Max) {
                if (s != 0 && !exponent_negative) return out_of_range(exponent_start + i + 1);
                return double_reading(negative, 0.0, text.size());
            }
        }
        e += exponent_negative ? -value : value;
    }
    e = std::clamp(e, kInt32Min, kInt32Max);

    double magnitude = 0;
    if (!scaled(s, e, magnitude)) return out_of_range(text.size());
    return double_reading(negative, magnitude, text.size());
}

}  // namespace tervin::reference
