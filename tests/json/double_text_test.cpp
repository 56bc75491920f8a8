// The digit generator and layout of append_double against the reference
// form (std::to_chars' shortest digits, placed the same way), byte for
// byte. bench/double_text_check runs the same streams by the hundred million.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "json/double_text_cases.h"
#include "json/number_text.h"
#include "json/reference_double_text.h"
#include "json/shortest_double.h"

namespace tervin {
namespace {

// Counts the doubles whose text differs from the reference, reporting the
// first few with their bit patterns.
class TextComparison {
public:
    void check(double value) {
        ours_.clear();
        reference_.clear();
        append_double(ours_, value);
        reference::reference_append_double(reference_, value);
        if (ours_ == reference_) return;
        if (++mismatches_ <= 10) {
            char bits[32];
            std::snprintf(bits, sizeof bits, "0x%016llx",
                          static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
            ADD_FAILURE() << bits << ": ours " << ours_ << ", reference " << reference_;
        }
    }
    int mismatches() const { return mismatches_; }

private:
    std::string ours_;
    std::string reference_;
    int mismatches_ = 0;
};

TEST(DoubleTextReference, EdgeSetMatches) {
    TextComparison comparison;
    for (const double value : double_cases::edge_set()) comparison.check(value);
    EXPECT_EQ(comparison.mismatches(), 0);
}

// A fixed seed per stream, so a failure repeats; the tool varies them.
TEST(DoubleTextReference, RandomStreamsMatch) {
    TextComparison comparison;
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 2'000'000; ++i) comparison.check(double_cases::random_finite(rng));
    for (int i = 0; i < 1'000'000; ++i) comparison.check(double_cases::random_layout(rng));
    for (int i = 0; i < 500'000; ++i) comparison.check(double_cases::random_halfway(rng));
    EXPECT_EQ(comparison.mismatches(), 0);
}

// The significand may end in zeros; without them, the shortest digits.
DecimalDouble without_trailing_zeros(DecimalDouble decimal) {
    while (decimal.significand % 10 == 0) {
        decimal.significand /= 10;
        ++decimal.exponent;
    }
    return decimal;
}

TEST(ShortestDecimal, ShortestDigitsAndTheirExponent) {
    using Limits = std::numeric_limits<double>;
    struct Shortest {
        std::uint64_t significand;
        std::int32_t exponent;
    };
    const std::pair<double, Shortest> cases[] = {
        {1.0, {1, 0}},
        {100.0, {1, 2}},
        {1e22, {1, 22}},  // the largest power of ten that is exact
        {1e23, {1, 23}},
        {0.3, {3, -1}},
        {123456.789, {123456789, -3}},
        {9007199254740991.0, {9007199254740991, 0}},
        {9007199254740992.0, {9007199254740992, 0}},
        {Limits::max(), {17976931348623157, 292}},
        {Limits::min(), {22250738585072014, -324}},
        {Limits::denorm_min(), {5, -324}},
        {2 * Limits::denorm_min(), {1, -323}},
    };
    for (const auto &[value, expected] : cases) {
        const DecimalDouble raw = shortest_decimal(value);
        EXPECT_EQ(static_cast<std::size_t>(raw.length), std::to_string(raw.significand).size()) << value;
        const DecimalDouble decimal = without_trailing_zeros(raw);
        EXPECT_EQ(decimal.significand, expected.significand) << value;
        EXPECT_EQ(decimal.exponent, expected.exponent) << value;
    }
}

}  // namespace
}  // namespace tervin
