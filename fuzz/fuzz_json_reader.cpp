// Fuzz target for the JSON reader and writer, the surface every event from
// the host passes through.
//
// Any input the reader accepts must survive a round trip: its rendering is
// accepted again and reads back as the same document. Strings, integers,
// keys and shapes must match exactly; a double may move by a few ulp because
// the reader's decimal rule is not correctly rounded, so each double is
// checked against an independent model of that rule instead, and its text
// against the writer's layout and shortest-digits rules. Rejected inputs
// must carry a position inside the text. On the way, the UTF-8 helpers are
// checked against an independent decoder. Every broken property traps,
// which libFuzzer reports as a crash with the input saved.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "common/utf8.h"

namespace tervin {
namespace {

// How far a reread double may drift from the original. Each double is also
// held to the exact decimal rule below; this bound is the sanity check on
// the rule's rounding: a model of the rule run over about four million
// doubles (random ones, and ones at the top of a binade below 1e-290 where
// the rule divides twice) never drifted further.
constexpr std::uint64_t kMaxRereadUlps = 2;

void require(bool holds, const char *property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_json_reader: broken property: %s\n", property);
        __builtin_trap();
    }
}

// --- UTF-8 ------------------------------------------------------------------

// A second, deliberately different validator: decodes each sequence to its
// code point and rejects overlong forms, surrogates and values past U+10FFFF.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

bool decodes_as_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = sequence_length(lead);
        if (length == 0 || bytes.size() - i < length) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

void check_utf8_helpers(std::string_view text) {
    const bool valid = decodes_as_utf8(text);
    require(is_valid_utf8(text) == valid, "UTF-8 validation agrees with a decoder");
    std::string repaired;
    append_utf8_lossy(repaired, text);
    require(decodes_as_utf8(repaired), "lossy UTF-8 repair yields UTF-8");
    require((repaired == text) == valid, "lossy UTF-8 repair changes exactly the invalid texts");
}

// --- rejected texts --------------------------------------------------------

// The error position is a point p in the text: line - 1 line feeds before
// it, then `column` bytes without a line feed.
void check_error_position(std::string_view text, const JsonReadError &error) {
    require(error.description != nullptr && error.description[0] != '\0', "error has a description");
    require(error.line >= 1, "error line is 1-based");
    std::size_t line_start = 0;
    for (std::uint64_t line = 1; line < error.line; ++line) {
        std::size_t feed = text.find('\n', line_start);
        require(feed != std::string_view::npos, "error line exists in the text");
        line_start = feed + 1;
    }
    require(error.column <= text.size() - line_start, "error column lies inside the text");
    std::string_view before_point = text.substr(line_start, error.column);
    require(before_point.find('\n') == std::string_view::npos, "error column stays on its line");

    std::string expected = std::string(error.description) + " at line " + std::to_string(error.line) +
                           " column " + std::to_string(error.column);
    require(json_read_error_text(error) == expected, "error text form");
}

// --- doubles ---------------------------------------------------------------

struct DecimalText {
    bool negative = false;
    std::string all_digits;       // integer and fraction digits as written
    std::int64_t exponent = 0;    // of the last written digit
    std::string significant;      // without leading and trailing zeros
    std::int64_t first_exponent = 0;  // m: value is d1.d2...dn times 10^m
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits a number text of the form -?digits(.digits)?(e[+-]?digits)?.
std::optional<DecimalText> split_decimal(std::string_view text) {
    DecimalText d;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::size_t integer_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        d.all_digits += text[i++];
        ++integer_digits;
    }
    if (integer_digits == 0) return std::nullopt;
    std::size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            d.all_digits += text[i++];
            ++fraction_digits;
        }
        if (fraction_digits == 0) return std::nullopt;
    }
    std::int64_t written_exponent = 0;
    if (i < text.size() && text[i] == 'e') {
        ++i;
        bool minus = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i]) && exponent_digits < 6) {
            written_exponent = written_exponent * 10 + (text[i++] - '0');
            ++exponent_digits;
        }
        if (exponent_digits == 0) return std::nullopt;
        if (minus) written_exponent = -written_exponent;
    }
    if (i != text.size()) return std::nullopt;

    d.exponent = written_exponent - static_cast<std::int64_t>(fraction_digits);
    std::size_t first = d.all_digits.find_first_not_of('0');
    if (first == std::string::npos) return d;  // zero
    std::size_t last = d.all_digits.find_last_not_of('0');
    d.significant = d.all_digits.substr(first, last - first + 1);
    d.first_exponent = written_exponent + static_cast<std::int64_t>(integer_digits) - 1 -
                       static_cast<std::int64_t>(first);
    return d;
}

// The writer's layout for a non-zero double with the given digits and m.
std::string expected_layout(bool negative, const std::string &digits, std::int64_t m) {
    std::string out = negative ? "-" : "";
    auto n = static_cast<std::int64_t>(digits.size());
    if (m >= -5 && m < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-m - 1), '0');
        out += digits;
    } else if (m >= 0 && m <= 15 && m <= n - 2) {
        out += digits.substr(0, static_cast<std::size_t>(m + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(m + 1));
    } else if (m >= 0 && m <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(m - n + 1), '0');
        out += ".0";
    } else {
        out += digits[0];
        if (n > 1) out += '.' + digits.substr(1);
        out += m < 0 ? "e-" : "e+";
        out += std::to_string(m < 0 ? -m : m);
    }
    return out;
}

// The fewest significant digits that read back (correctly rounded) as
// `value`, from the C library's correctly rounded conversions.
std::string shortest_digits_of(double value) {
    char buffer[40];
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*e", precision, std::fabs(value));
        if (std::strtod(buffer, nullptr) == std::fabs(value)) break;
    }
    std::string digits;
    for (const char *c = buffer; *c != 'e'; ++c) {
        if (is_digit(*c)) digits += *c;
    }
    return digits.substr(0, digits.find_last_not_of('0') + 1);
}

double power_of_ten(int k) {
    static const auto table = [] {
        std::array<double, 309> powers{};
        for (int i = 0; i <= 308; ++i) {
            powers[static_cast<std::size_t>(i)] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
        }
        return powers;
    }();
    return table[static_cast<std::size_t>(k)];
}

// What the reader's decimal rule gives for a number text with at most a few
// dozen digits (the writer's texts): the digits as an integer converted to
// the nearest double, then scaled by nearest powers of ten.
std::optional<double> reader_rule(const DecimalText &d) {
    std::uint64_t significand = 0;
    for (char c : d.all_digits) significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
    double value = static_cast<double>(significand);
    std::int64_t exponent = d.exponent;
    if (value != 0.0) {
        if (exponent > 308) return std::nullopt;
        while (exponent < -308) {
            value /= power_of_ten(308);
            exponent += 308;
        }
        if (exponent >= 0) {
            value *= power_of_ten(static_cast<int>(exponent));
        } else {
            value /= power_of_ten(static_cast<int>(-exponent));
        }
        if (std::isinf(value)) return std::nullopt;
    }
    return d.negative ? -value : value;
}

std::uint64_t ulps_apart(double a, double b) {
    auto x = std::bit_cast<std::uint64_t>(std::fabs(a));
    auto y = std::bit_cast<std::uint64_t>(std::fabs(b));
    return x > y ? x - y : y - x;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// `original` came from the fuzz input, `reread` from reading its rendering.
void check_double(double original, double reread) {
    require(std::isfinite(original), "the reader yields finite doubles");
    std::string text = render_json(JsonValue::number(original));
    std::optional<DecimalText> d = split_decimal(text);
    require(d.has_value(), "double text is a plain decimal");
    require(text.find_first_of(".e") != std::string::npos, "double text never looks like an integer");
    require(d->negative == std::signbit(original), "double text keeps the sign");

    if (original == 0.0) {
        require(text == (d->negative ? "-0.0" : "0.0"), "zero is written 0.0 or -0.0");
    } else {
        require(text == expected_layout(d->negative, d->significant, d->first_exponent), "double layout");
        require(same_bits(std::strtod(text.c_str(), nullptr), original), "double text reads back exactly");
        std::string shortest = shortest_digits_of(original);
        require(d->significant.size() <= shortest.size(), "double text has the fewest digits");
        if (d->significant.size() == shortest.size()) {
            require(d->significant == shortest, "double digits are the nearest of their length");
        }
    }

    std::optional<double> expected = reader_rule(*d);
    require(expected.has_value(), "double text is accepted again");
    require(same_bits(reread, *expected), "reread double follows the decimal rule");
    require(std::signbit(reread) == std::signbit(original), "reread double keeps the sign");
    require(ulps_apart(original, reread) <= kMaxRereadUlps, "reread double stays within 2 ulp");
}

// --- whole documents ---------------------------------------------------------

void check_same_document(JsonView original, JsonView reread, bool &has_double) {
    require(original.kind() == reread.kind(), "kind survives the round trip");
    switch (original.kind()) {
    case JsonKind::Null:
        return;
    case JsonKind::Bool:
        require(original.as_bool() == reread.as_bool(), "boolean survives");
        return;
    case JsonKind::Unsigned:
        require(original.as_unsigned() == reread.as_unsigned(), "unsigned integer survives");
        return;
    case JsonKind::Negative:
        require(original.as_negative() < 0, "negative integer is below zero");
        require(original.as_negative() == reread.as_negative(), "negative integer survives");
        return;
    case JsonKind::Double:
        has_double = true;
        check_double(original.as_double(), reread.as_double());
        return;
    case JsonKind::String:
        require(original.as_string() == reread.as_string(), "string survives");
        return;
    case JsonKind::Array: {
        const JsonArrayView a = original.as_array();
        const JsonArrayView b = reread.as_array();
        require(a.size() == b.size(), "array length survives");
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) check_same_document(*x, *y, has_double);
        return;
    }
    case JsonKind::Object: {
        const JsonObjectView a = original.as_object();
        const JsonObjectView b = reread.as_object();
        require(a.size() == b.size(), "member count survives");
        std::optional<std::string_view> previous_key;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            const JsonMemberView m = *x;
            const JsonMemberView n = *y;
            require(m.key == n.key, "keys and their order survive");
            if (previous_key) require(*previous_key < m.key, "keys ascend strictly");
            previous_key = m.key;
            require(original.as_object().find(m.key).has_value(), "every key is found again");
            check_same_document(m.value, n.value, has_double);
        }
        return;
    }
    }
    require(false, "known kind");
}

void check_rendering_is_one_line(std::string_view rendered) {
    require(decodes_as_utf8(rendered), "rendering is UTF-8");
    for (char c : rendered) {
        require(static_cast<unsigned char>(c) >= 0x20, "rendering holds no raw control character");
    }
}

// A text that is valid UTF-8 as a whole reads the same whether or not the
// reader checks each string.
void check_utf8_modes_agree(std::string_view text, const std::optional<JsonReadError> &checked,
                            const JsonValue &checked_value) {
    if (!decodes_as_utf8(text)) return;
    JsonValue unchecked_value;
    std::optional<JsonReadError> unchecked = read_json(text, Utf8Check::AlreadyValid, unchecked_value);
    require(checked.has_value() == unchecked.has_value(), "UTF-8 modes agree on acceptance");
    if (checked) {
        require(std::strcmp(checked->description, unchecked->description) == 0 &&
                    checked->line == unchecked->line && checked->column == unchecked->column,
                "UTF-8 modes agree on the error");
    } else {
        require(render_json(checked_value) == render_json(unchecked_value), "UTF-8 modes agree on the value");
    }
}

}  // namespace
}  // namespace tervin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tervin;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    check_utf8_helpers(text);

    JsonValue first;
    std::optional<JsonReadError> error = read_json(text, Utf8Check::PerString, first);
    check_utf8_modes_agree(text, error, first);
    if (error) {
        check_error_position(text, *error);
        return 0;
    }

    std::string rendered = render_json(first);
    check_rendering_is_one_line(rendered);

    JsonValue second;
    std::optional<JsonReadError> reread_error = read_json(rendered, Utf8Check::PerString, second);
    require(!reread_error.has_value(), "rendering is accepted again");

    bool has_double = false;
    check_same_document(first.view(), second.view(), has_double);
    // Doubles may settle on a neighbouring value; everything else renders
    // byte for byte the same the second time.
    if (!has_double) require(render_json(second) == rendered, "rendering is stable");
    return 0;
}
