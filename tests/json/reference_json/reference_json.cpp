// The JSON engine before the flat document (see reference_json.h). Apart
// from UTF-8 validation and integer text, which the library still does the
// same way, it keeps its own copy of every piece: the string scan (byte by
// byte here), the double text form (std::to_chars' digits,
// reference_double_text.h) and the numbers' kinds and values, read anew
// from their rules with exact big-integer arithmetic (reference_number.h).
#include "json/reference_json/reference_json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

#include "common/integer_text.h"
#include "common/utf8.h"
#include "json/reference_double_text.h"
#include "json/reference_json/reference_number.h"

namespace tervin::reference {
namespace {

void append_double(std::string &out, double value) { reference_append_double(out, value); }

constexpr bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first special byte in [p, end), or `end`; every byte passed over is
// ORed into `seen`.
const char *find_string_special(const char *p, const char *end, std::uint64_t &seen) {
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (is_string_special(c)) return p;
        seen |= c;
    }
    return end;
}

const char *find_string_special(const char *p, const char *end) {
    std::uint64_t ignored = 0;
    return find_string_special(p, end, ignored);
}

}  // namespace

// --- value ---------------------------------------------------------------------

namespace {

// What sorting needs of one member: its key, its place in the input, and
// the key's first eight bytes as a big-endian number, zero-padded. Two
// prefixes that differ order their keys as memcmp does (a zero pad stands
// where the shorter key has ended), so most comparisons are one integer
// compare instead of a memcmp call, and the sort moves these small entries
// instead of the members themselves.
struct SortEntry {
    std::uint64_t prefix;
    const std::string *key;
    std::size_t position;
};

std::uint64_t key_prefix(const std::string &key) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), sizeof bytes));
    std::uint64_t prefix = 0;
    for (const unsigned char byte : bytes) prefix = prefix << 8 | byte;
    return prefix;
}

bool same_key(const SortEntry &a, const SortEntry &b) { return a.prefix == b.prefix && *a.key == *b.key; }

// Key order, equal keys in input order: sorting by it gives the order of a
// stable sort by key, so the last of a run of equal keys is the last one read.
bool entry_before(const SortEntry &a, const SortEntry &b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int order = a.key->compare(*b.key);
    if (order != 0) return order < 0;
    return a.position < b.position;
}

bool strictly_ascending(std::span<const SortEntry> entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!entry_before(entries[i - 1], entries[i]) || same_key(entries[i - 1], entries[i])) return false;
    }
    return true;
}

// Objects of up to this many members sort their entries on the stack; the
// reader's objects hardly ever have more.
constexpr std::size_t kStackSortEntries = 64;

}  // namespace

JsonObject JsonObject::from_members(std::span<JsonMember> members) {
    SortEntry stack_entries[kStackSortEntries];
    std::vector<SortEntry> heap_entries;
    std::span<SortEntry> entries(stack_entries, std::min(members.size(), kStackSortEntries));
    if (members.size() > kStackSortEntries) {
        heap_entries.resize(members.size());
        entries = heap_entries;
    }
    for (std::size_t i = 0; i < members.size(); ++i) entries[i] = {key_prefix(members[i].key), &members[i].key, i};
    if (!strictly_ascending(entries)) std::sort(entries.begin(), entries.end(), entry_before);

    // Of each run of equal keys only the last entry is kept.
    const auto is_superseded = [&entries](std::size_t i) {
        return i + 1 < entries.size() && same_key(entries[i], entries[i + 1]);
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) kept += is_superseded(i) ? 0U : 1U;
    JsonObject object;
    object.members_.reserve(kept);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_superseded(i)) object.members_.push_back(std::move(members[entries[i].position]));
    }
    return object;
}

void JsonObject::insert(std::string key, JsonValue value) {
    const auto position = std::lower_bound(members_.begin(), members_.end(), key,
                                           [](const JsonMember &m, const std::string &k) { return m.key < k; });
    if (position != members_.end() && position->key == key) {
        position->value = std::move(value);
        return;
    }
    members_.insert(position, JsonMember{std::move(key), std::move(value)});
}

const JsonValue *JsonObject::find(std::string_view key) const {
    const auto position = std::lower_bound(members_.begin(), members_.end(), key,
                                           [](const JsonMember &m, std::string_view k) { return m.key < k; });
    if (position != members_.end() && position->key == key) return &position->value;
    return nullptr;
}

JsonValue JsonValue::signed_integer(std::int64_t i) {
    if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
    return JsonValue(kFrom, Data(std::in_place_index<3>, i));
}

// --- reader --------------------------------------------------------------------

namespace {

// The error descriptions reach the caller verbatim inside error messages.
constexpr const char kEofWhileParsingValue[] = "EOF while parsing a value";
constexpr const char kTrailingCharacters[] = "trailing characters";
constexpr const char kExpectedValue[] = "expected value";
constexpr const char kExpectedIdent[] = "expected ident";
constexpr const char kRecursionLimitExceeded[] = "recursion limit exceeded";
constexpr const char kTrailingComma[] = "trailing comma";
constexpr const char kExpectedListCommaOrEnd[] = "expected `,` or `]`";
constexpr const char kEofWhileParsingList[] = "EOF while parsing a list";
constexpr const char kKeyMustBeAString[] = "key must be a string";
constexpr const char kExpectedColon[] = "expected `:`";
constexpr const char kExpectedObjectCommaOrEnd[] = "expected `,` or `}`";
constexpr const char kEofWhileParsingObject[] = "EOF while parsing an object";
constexpr const char kControlCharacter[] = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char kInvalidEscape[] = "invalid escape";
constexpr const char kUnexpectedEndOfHexEscape[] = "unexpected end of hex escape";
constexpr const char kLoneLeadingSurrogate[] = "lone leading surrogate in hex escape";
constexpr const char kEofWhileParsingString[] = "EOF while parsing a string";
constexpr const char kInvalidUnicodeCodePoint[] = "invalid unicode code point";
constexpr const char kInvalidNumber[] = "invalid number";
constexpr const char kNumberOutOfRange[] = "number out of range";

// Arrays and objects together; the outermost one is level 1.
constexpr int kMaxDepth = 127;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char *skip_digits(const char *p, const char *end) {
    while (p != end && is_digit(*p)) ++p;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_code_point(std::string &out, std::uint32_t code) {
    char bytes[4];
    std::size_t length;
    if (code < 0x80) {
        out += static_cast<char>(code);
        return;
    }
    if (code < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (code >> 6));
        bytes[1] = static_cast<char>(0x80 | (code & 0x3F));
        length = 2;
    } else if (code < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (code >> 12));
        bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (code & 0x3F));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (code >> 18));
        bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (code & 0x3F));
        length = 4;
    }
    out.append(bytes, length);
}

// A recursive-descent reader over one text. Every read_* function returns
// false after recording the error; nothing is thrown, so a rejected event
// costs no more than the bytes read up to the fault.
//
// Each value read goes on top of one of two stacks shared by all nesting
// levels: an array element or the document on the value stack, where it is
// constructed in place; an object member's value on the member stack, as a
// member whose key is moved in once the value is there (so a member is never
// copied between the stacks). A closing bracket moves its elements off the
// stack into an array of exactly their number; a closing brace moves each
// member once, in key order, into an object of exactly its number of keys.
//
// Error positions: a fault found at a byte the reader cannot accept stops
// just past that byte (fail_at_byte); a fault found after consuming bytes,
// at the end of the text or inside a string or number, stops just past the
// last byte consumed (fail_here).
class Reader {
public:
    Reader(std::string_view text, Utf8Check check)
        : begin_(text.empty() ? "" : text.data()), cur_(begin_), end_(begin_ + text.size()), check_(check) {}

    bool read_document(JsonValue &out) {
        if (!read_value(Stack::Values)) return false;
        skip_whitespace();
        if (cur_ != end_) return fail_at_byte(kTrailingCharacters);
        out = std::move(values_.back());
        return true;
    }

    JsonReadError error() const {
        const auto line_feeds = static_cast<std::uint64_t>(std::count(begin_, stop_, '\n'));
        const char *line_start = stop_;
        while (line_start != begin_ && line_start[-1] != '\n') --line_start;
        return JsonReadError{description_, line_feeds + 1, static_cast<std::uint64_t>(stop_ - line_start)};
    }

private:
    bool fail_here(const char *description) {
        description_ = description;
        stop_ = cur_;
        return false;
    }
    bool fail_at_byte(const char *description) {
        description_ = description;
        stop_ = cur_ == end_ ? end_ : cur_ + 1;
        return false;
    }

    void skip_whitespace() {
        while (cur_ != end_) {
            const char c = *cur_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++cur_;
        }
    }

    // Where a value read goes: values_ (array elements and the document) or
    // members_ (an object member's value, with its key still empty).
    enum class Stack : std::uint8_t { Values, Members };

    // Reads one value and pushes it onto `stack`.
    bool read_value(Stack stack) {
        skip_whitespace();
        if (cur_ == end_) return fail_here(kEofWhileParsingValue);
        switch (*cur_) {
        case '{': return read_object(stack);
        case '[': return read_array(stack);
        case '"': {
            ++cur_;
            std::string text;
            return read_string(text) && push(stack, JsonValue::string(std::move(text)));
        }
        case 't': return read_literal("true") && push(stack, JsonValue::boolean(true));
        case 'f': return read_literal("false") && push(stack, JsonValue::boolean(false));
        case 'n': return read_literal("null") && push(stack, JsonValue::null());
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return read_number(stack);
        default: return fail_at_byte(kExpectedValue);
        }
    }

    // Puts `value` on top of `stack`.
    bool push(Stack stack, JsonValue value) {
        if (stack == Stack::Values) {
            values_.push_back(std::move(value));
        } else {
            members_.push_back(JsonMember{std::string(), std::move(value)});
        }
        return true;
    }

    bool read_literal(std::string_view word) {
        ++cur_;  // the first letter chose the literal
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (cur_ == end_) return fail_here(kEofWhileParsingValue);
            if (*cur_ != word[i]) return fail_at_byte(kExpectedIdent);
            ++cur_;
        }
        return true;
    }

    bool enter_nesting() {
        if (++depth_ > kMaxDepth) return fail_at_byte(kRecursionLimitExceeded);
        ++cur_;
        return true;
    }

    bool read_array(Stack stack) {
        if (!enter_nesting()) return false;
        skip_whitespace();
        if (cur_ == end_) return fail_here(kEofWhileParsingList);
        const std::size_t base = values_.size();
        if (*cur_ != ']') {
            for (;;) {
                if (!read_value(Stack::Values)) return false;
                skip_whitespace();
                if (cur_ == end_) return fail_here(kEofWhileParsingList);
                if (*cur_ == ']') break;
                if (*cur_ != ',') return fail_at_byte(kExpectedListCommaOrEnd);
                ++cur_;
                skip_whitespace();
                if (cur_ != end_ && *cur_ == ']') return fail_at_byte(kTrailingComma);
            }
        }
        ++cur_;  // ']'
        --depth_;
        const auto first = values_.begin() + static_cast<std::ptrdiff_t>(base);
        JsonArray elements(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
        values_.resize(base);
        return push(stack, JsonValue::array(std::move(elements)));
    }

    // Members collect on their own stack, then JsonObject sorts them once.
    bool read_object(Stack stack) {
        if (!enter_nesting()) return false;
        skip_whitespace();
        if (cur_ == end_) return fail_here(kEofWhileParsingObject);
        const std::size_t base = members_.size();
        if (*cur_ != '}') {
            for (;;) {
                if (*cur_ != '"') return fail_at_byte(kKeyMustBeAString);
                ++cur_;
                std::string key;
                if (!read_string(key)) return false;
                skip_whitespace();
                if (cur_ == end_) return fail_here(kEofWhileParsingObject);
                if (*cur_ != ':') return fail_at_byte(kExpectedColon);
                ++cur_;
                if (!read_value(Stack::Members)) return false;
                members_.back().key = std::move(key);
                skip_whitespace();
                if (cur_ == end_) return fail_here(kEofWhileParsingObject);
                if (*cur_ == '}') break;
                if (*cur_ != ',') return fail_at_byte(kExpectedObjectCommaOrEnd);
                ++cur_;
                skip_whitespace();
                if (cur_ == end_) return fail_here(kEofWhileParsingValue);
                if (*cur_ == '}') return fail_at_byte(kTrailingComma);
            }
        }
        ++cur_;  // '}'
        --depth_;
        JsonObject object = JsonObject::from_members(std::span(members_).subspan(base));
        members_.resize(base);
        return push(stack, JsonValue::object(std::move(object)));
    }

    // Reads the rest of a string whose opening quote is consumed. Runs of
    // plain content are copied as blocks; a string without escapes is copied
    // once, straight from the text.
    bool read_string(std::string &out) {
        const char *const content = cur_;
        const char *run = cur_;
        std::uint64_t seen = 0;
        for (;;) {
            cur_ = find_string_special(cur_, end_, seen);
            if (cur_ == end_) return fail_here(kEofWhileParsingString);
            const char c = *cur_;
            if (c == '"') {
                out.append(run, static_cast<std::size_t>(cur_ - run));
                ++cur_;
                return check_utf8(content, cur_ - 1, seen);
            }
            if (c != '\\') return fail_at_byte(kControlCharacter);
            out.append(run, static_cast<std::size_t>(cur_ - run));
            ++cur_;
            if (!read_escape(out)) return false;
            run = cur_;
        }
    }

    // Escapes decode to well-formed UTF-8 and end any sequence that raw bytes
    // before them left open, so checking the raw content between the quotes
    // is the same as checking the decoded string.
    bool check_utf8(const char *content, const char *content_end, std::uint64_t seen) {
        if (check_ == Utf8Check::AlreadyValid || (seen & 0x8080808080808080ULL) == 0) return true;
        if (is_valid_utf8(std::string_view(content, static_cast<std::size_t>(content_end - content)))) return true;
        return fail_here(kInvalidUnicodeCodePoint);
    }

    // The backslash is consumed.
    bool read_escape(std::string &out) {
        if (cur_ == end_) return fail_here(kEofWhileParsingString);
        const char c = *cur_++;
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': return read_unicode_escape(out);
        default: return fail_here(kInvalidEscape);  // just past the offending byte
        }
    }

    // "\u" is consumed. A high surrogate must be followed at once by the
    // escape of a low one; together they stand for one code point.
    bool read_unicode_escape(std::string &out) {
        std::uint32_t code = 0;
        if (!read_hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
        if (code >= 0xD800 && code <= 0xDBFF) {
            for (const char expected : {'\\', 'u'}) {
                if (cur_ == end_) return fail_here(kEofWhileParsingString);
                if (*cur_ != expected) return fail_at_byte(kUnexpectedEndOfHexEscape);
                ++cur_;
            }
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(out, code);
        return true;
    }

    bool read_hex4(std::uint32_t &code) {
        for (int i = 0; i < 4; ++i) {
            if (cur_ == end_) return fail_here(kEofWhileParsingString);
            const int value = hex_value(*cur_);
            if (value < 0) return fail_at_byte(kInvalidEscape);
            ++cur_;
            code = code * 16 + static_cast<std::uint32_t>(value);
        }
        return true;
    }

    // Numbers: the grammar, with its errors and their positions, here; the
    // kind and the value from read_number_text (reference_number.h).
    bool read_number(Stack stack) {
        const char *const start = cur_;
        if (*cur_ == '-') ++cur_;
        if (cur_ == end_) return fail_here(kEofWhileParsingValue);
        if (*cur_ == '0') {
            ++cur_;
            if (cur_ != end_ && is_digit(*cur_)) return fail_at_byte(kInvalidNumber);
        } else if (is_digit(*cur_)) {
            cur_ = skip_digits(cur_, end_);
        } else {
            return fail_at_byte(kInvalidNumber);
        }
        if (cur_ != end_ && *cur_ == '.') {
            ++cur_;
            if (!skip_required_digits()) return false;
        }
        if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
            ++cur_;
            if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
            if (!skip_required_digits()) return false;
        }
        const NumberReading reading =
            read_number_text(std::string_view(start, static_cast<std::size_t>(cur_ - start)));
        switch (reading.kind) {
        case NumberReading::Kind::Unsigned: return push(stack, JsonValue::unsigned_integer(reading.unsigned_value));
        case NumberReading::Kind::Negative: return push(stack, JsonValue::signed_integer(reading.negative_value));
        case NumberReading::Kind::Double: return push(stack, JsonValue::number(reading.double_value));
        case NumberReading::Kind::OutOfRange: break;
        }
        cur_ = start + reading.consumed;
        return fail_here(kNumberOutOfRange);
    }

    // After "." or the exponent's "e" and sign: at least one digit.
    bool skip_required_digits() {
        if (cur_ == end_) return fail_here(kEofWhileParsingValue);
        if (!is_digit(*cur_)) return fail_at_byte(kInvalidNumber);
        cur_ = skip_digits(cur_, end_);
        return true;
    }

    const char *begin_;
    const char *cur_;
    const char *end_;
    Utf8Check check_;
    int depth_ = 0;
    std::vector<JsonValue> values_;
    std::vector<JsonMember> members_;
    const char *description_ = nullptr;
    const char *stop_ = nullptr;
};

}  // namespace

std::string json_read_error_text(const JsonReadError &error) {
    std::string text = error.description;
    text += " at line ";
    append_unsigned(text, error.line);
    text += " column ";
    append_unsigned(text, error.column);
    return text;
}

std::optional<JsonReadError> read_json(std::string_view text, Utf8Check check, JsonValue &out) {
    Reader reader(text, check);
    JsonValue value;
    if (!reader.read_document(value)) return reader.error();
    out = std::move(value);
    return std::nullopt;
}

// --- writer --------------------------------------------------------------------

namespace {

// The escape of one special byte: the six short forms, otherwise \u00xx in
// lower-case hexadecimal.
void append_escape(std::string &out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    out += "\\u00";
    append_hex_byte(out, c);
}

void append_array(std::string &out, const JsonArray &array) {
    out += '[';
    bool first = true;
    for (const JsonValue &element : array) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
    }
    out += ']';
}

void append_object(std::string &out, const JsonObject &object) {
    out += '{';
    bool first = true;
    for (const JsonMember &member : object) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, member.key);
        out += ':';
        append_json(out, member.value);
    }
    out += '}';
}

}  // namespace

void append_json(std::string &out, const JsonValue &value) {
    switch (value.kind()) {
    case JsonKind::Null: out += "null"; return;
    case JsonKind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonKind::Unsigned: append_unsigned(out, value.as_unsigned()); return;
    case JsonKind::Negative: append_signed(out, value.as_negative()); return;
    case JsonKind::Double: append_double(out, value.as_double()); return;
    case JsonKind::String: append_json_string(out, value.as_string()); return;
    case JsonKind::Array: append_array(out, value.as_array()); return;
    case JsonKind::Object: append_object(out, value.as_object()); return;
    }
}

// Only the quote, the backslash and U+0000..U+001F are escaped; "/", DEL and
// all non-ASCII text (U+2028 and U+2029 included) go out as they are.
void append_json_string(std::string &out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const char *p = text.empty() ? "" : text.data();
    const char *const end = p + text.size();
    const char *run = p;
    for (;;) {
        p = find_string_special(p, end);
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        append_escape(out, static_cast<unsigned char>(*p));
        run = ++p;
    }
    out += '"';
}

}  // namespace tervin::reference
