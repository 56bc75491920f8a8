// The reference's reading of one number: the kind and value rules written
// out step by step from their wording, slowly and with nothing taken from
// the engine: the nearest double of the digits and each power of ten come
// from exact big-integer arithmetic, not from a table or the compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tervin::reference {

struct NumberReading {
    enum class Kind : std::uint8_t { Unsigned, Negative, Double, OutOfRange };
    Kind kind;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double double_value = 0;
    // The bytes the reader takes before it stops: the whole text, except
    // that an exponent part whose value passes 2147483647 out of range
    // stops just past the digit that passed it.
    std::size_t consumed = 0;
};

// `text` is one whole number by the grammar: an optional "-", the integer
// digits, optionally "." and digits, optionally "e" or "E", a sign and
// digits.
NumberReading read_number_text(std::string_view text);

// The double nearest to 10^k (0 <= k <= 308), ties to even.
double nearest_power_of_ten(int k);

}  // namespace tervin::reference
