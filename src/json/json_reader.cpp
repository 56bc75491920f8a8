#include "json/json_reader.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "common/integer_text.h"
#include "common/utf8.h"
#include "json/number_text.h"
#include "json/string_scan.h"

namespace tervin {

using json_detail::MemberEntry;
using json_detail::MemberOrders;
using json_detail::Slot;
using json_detail::Storage;

namespace {

using json_detail::container_payload;
using json_detail::count_of;
using json_detail::make_tag;
using json_detail::string_data;
using json_detail::string_of;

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

// Slots and index entries are numbered in 32 bits. A text that needs more
// (some 8 GiB of "0,") would need a 64 GiB document first.
constexpr std::size_t kMaxSlots = std::numeric_limits<std::uint32_t>::max();

// Bytes readable past every decoded string, so that a key's first eight
// bytes can be loaded as one word.
constexpr std::size_t kStringPadding = 8;

// A digit can join the significand while it stays within 64 bits.
constexpr std::uint64_t kSignificandLimit = std::numeric_limits<std::uint64_t>::max() / 10;  // 1844674407370955161
constexpr std::uint64_t kLastDigitAtLimit = std::numeric_limits<std::uint64_t>::max() % 10;  // 5

constexpr std::int32_t kExponentLimit = std::numeric_limits<std::int32_t>::max();

std::int32_t saturate_to_int32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

const char *skip_digits(const char *p, const char *end) {
    while (p != end && is_digit(*p)) ++p;
    return p;
}

std::uint64_t load_word(const char *p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The number of bytes before the first byte of a little-endian word that
// is not an ASCII digit (8 when all are). A byte XOR '0' is below 10
// exactly for a digit; adding 0x76 to its low seven bits carries into the
// high bit from 10 on, and never into the next byte.
[[gnu::always_inline]] inline int leading_digits(std::uint64_t word) {
    const std::uint64_t t = word ^ 0x3030303030303030ULL;
    const std::uint64_t not_digit = (((t & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | t) & 0x8080808080808080ULL;
    return std::countr_zero(not_digit) / 8;
}

// The value of the first `count` (1..8) ASCII digits of a little-endian
// word: shifted up so that they end the word behind zero bytes, then pairs,
// quadruples and the eight joined by one multiplication each.
[[gnu::always_inline]] inline std::uint64_t digits_value(std::uint64_t word, int count) {
    word <<= 8 * (8 - count);
    word = (word & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
    word = (word & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
    return (word & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
}

constexpr std::uint64_t kPowersOfTen[] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
    1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
    100000000000000ULL, 1000000000000000ULL,
};

// The eight bytes from `p` on as a little-endian word, zero bytes for
// those at or past `end`.
std::uint64_t load_word_within(const char *p, const char *end) {
    if (end - p >= 8) return load_word(p);
    std::uint64_t word = 0;
    std::memcpy(&word, p, static_cast<std::size_t>(end - p));
    return word;
}

// A run of at most 15 digits: its value and length; a length of 16 stands
// for a longer run, whose value is not taken.
struct DigitRun {
    std::uint64_t value;
    int length;
};

[[gnu::always_inline]] inline DigitRun digit_run(const char *p, const char *end) {
    const std::uint64_t first = load_word_within(p, end);
    const int head = leading_digits(first);
    if (head < 8) return {head == 0 ? 0 : digits_value(first, head), head};
    const std::uint64_t second = load_word_within(p + 8, end);
    const int tail = leading_digits(second);
    if (tail == 8) return {0, 16};
    const std::uint64_t value = digits_value(first, 8);
    return {tail == 0 ? value : value * kPowersOfTen[tail] + digits_value(second, tail), 8 + tail};
}

// Adds the digits from `p` on to the significand while each one fits;
// returns the first byte not added (a digit that would overflow, or the
// byte after the digits). Below 10^10 eight more digits always fit, so
// they are taken up to a word at a time.
const char *add_digits(const char *p, const char *end, std::uint64_t &significand) {
    std::uint64_t s = significand;
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8 && s < 10'000'000'000ULL) {
            const std::uint64_t word = load_word(p);
            const int count = leading_digits(word);
            if (count == 0) break;
            s = s * kPowersOfTen[count] + digits_value(word, count);
            p += count;
            if (count < 8) {  // the digits end here
                significand = s;
                return p;
            }
        }
    }
    for (; p != end && is_digit(*p); ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (s >= kSignificandLimit && (s != kSignificandLimit || digit > kLastDigitAtLimit)) break;
        s = s * 10 + digit;
    }
    significand = s;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char *put_code_point(char *out, std::uint32_t code) {
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// What the writer escapes: the quote, the backslash, U+0000..U+001F.
bool needs_escape(std::uint32_t code) { return code < 0x20 || code == '"' || code == '\\'; }

std::uint64_t address_of(const char *p) { return reinterpret_cast<std::uint64_t>(p); }

// The first eight bytes of a key as a big-endian number, zero past its
// end. `readable` bytes can be read from `p` on, also past the key.
std::uint64_t key_prefix(const char *p, std::size_t length, std::ptrdiff_t readable) {
    std::uint64_t prefix = 0;
    if (readable >= 8) {
        prefix = load_word(p);
        if constexpr (std::endian::native == std::endian::little) prefix = __builtin_bswap64(prefix);
        if (length < 8) prefix = length == 0 ? 0 : prefix & ~(~std::uint64_t{0} >> (8 * length));
        return prefix;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint64_t byte = i < length ? static_cast<unsigned char>(p[i]) : 0;
        prefix = prefix << 8 | byte;
    }
    return prefix;
}

// A recursive-descent reader over one text, writing slots in pre-order.
// Every read_* function returns false after recording the error; nothing is
// thrown, so a rejected event costs no more than the bytes read up to the
// fault.
//
// A container's slot is taken when its bracket opens and filled in when it
// closes. An object's members are listed on the member stack as they are
// read; when the brace closes they are sorted by key (most objects are
// small, or already in order) and written as the object's index entries,
// without the earlier occurrences of a repeated key.
//
// Error positions: a fault found at a byte the reader cannot accept stops
// just past that byte (fail_at_byte); a fault found after consuming bytes,
// at the end of the text or inside a string or number, stops just past the
// last byte consumed (fail_here).
class Reader {
public:
    Reader(std::string_view text, Utf8Check check, Storage &storage, std::vector<MemberEntry> &members,
           MemberOrders &orders)
        : begin_(text.empty() ? "" : text.data()),
          cur_(begin_),
          end_(begin_ + text.size()),
          check_(check),
          storage_(storage),
          members_(members),
          orders_(orders) {
        storage_.slot_count = 0;
        storage_.index_count = 0;
        storage_.string_bytes = 0;
        if (storage_.slots.empty()) storage_.slots.resize(std::min<std::size_t>(text.size() / 4 + 16, 1U << 16));
        slots_ = storage_.slots.data();
        slot_capacity_ = storage_.slots.size();
        member_capacity_ = members_.size();
    }

    bool read_document() {
        if (!read_whole_text()) {
            storage_.index_count = 0;
            storage_.string_bytes = 0;
            return false;
        }
        storage_.slot_count = slot_count_;
        // The text form of a value is no longer than the text it was read
        // from (white space goes, escapes keep or shrink their length,
        // integers keep their digits), except for doubles ("1e9" becomes
        // "1000000000.0").
        storage_.text_bound = static_cast<std::size_t>(end_ - begin_) + doubles_ * json_detail::kLongestScalarText;
        return true;
    }

    JsonReadError error() const {
        const auto line_feeds = static_cast<std::uint64_t>(std::count(begin_, stop_, '\n'));
        const char *line_start = stop_;
        while (line_start != begin_ && line_start[-1] != '\n') --line_start;
        return JsonReadError{description_, line_feeds + 1, static_cast<std::uint64_t>(stop_ - line_start)};
    }

private:
    bool read_whole_text() {
        if (!read_value()) return false;
        skip_whitespace();
        if (cur_ != end_) return fail_at_byte(kTrailingCharacters);
        return true;
    }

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

    void skip_whitespace() { cur_ = skip_json_whitespace(cur_, end_); }

    // --- slots -------------------------------------------------------------

    std::size_t new_slot() {
        if (slot_count_ == slot_capacity_) [[unlikely]]
            grow_slots();
        return slot_count_++;
    }

    [[gnu::noinline]] void grow_slots() {
        if (slot_capacity_ >= kMaxSlots) throw std::bad_alloc();
        storage_.slots.resize(std::min(kMaxSlots, std::max<std::size_t>(64, 2 * slot_capacity_)));
        slots_ = storage_.slots.data();
        slot_capacity_ = storage_.slots.size();
    }

    void set(std::size_t at, JsonKind kind, std::uint64_t count, std::uint64_t payload) {
        slots_[at] = Slot{make_tag(kind, count), payload};
    }

    // --- values ------------------------------------------------------------

    // Values are read inline where they occur (in the loops of arrays and
    // objects); only containers cost a call, which keeps the per-value work
    // free of the prologue of one large recursive function.
    [[gnu::always_inline]] bool read_value() {
        skip_whitespace();
        if (cur_ == end_) return fail_here(kEofWhileParsingValue);
        switch (*cur_) {
        case '{': return read_object();
        case '[': return read_array();
        case '"': {
            ++cur_;
            const char *readable_end = nullptr;
            return read_string(new_slot(), readable_end);
        }
        case 't': return read_literal("true", 4) && (set(new_slot(), JsonKind::Bool, 0, 1), true);
        case 'f': return read_literal("false", 5) && (set(new_slot(), JsonKind::Bool, 0, 0), true);
        case 'n': return read_literal("null", 4) && (set(new_slot(), JsonKind::Null, 0, 0), true);
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return read_number();
        default: return fail_at_byte(kExpectedValue);
        }
    }

    bool read_literal(const char *word, std::size_t length) {
        if (static_cast<std::size_t>(end_ - cur_) >= length && std::memcmp(cur_, word, length) == 0) {
            cur_ += length;
            return true;
        }
        ++cur_;  // the first letter chose the literal
        for (std::size_t i = 1; i < length; ++i) {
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

    [[gnu::noinline]] bool read_array() {
        if (!enter_nesting()) return false;
        const std::size_t array = new_slot();
        skip_whitespace();
        if (cur_ == end_) return fail_here(kEofWhileParsingList);
        std::uint64_t count = 0;
        if (*cur_ != ']') {
            for (;;) {
                if (!read_value()) return false;
                ++count;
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
        set(array, JsonKind::Array, count, container_payload(slot_count_ - array, 0));
        return true;
    }

    [[gnu::noinline]] bool read_object() {
        if (!enter_nesting()) return false;
        const std::size_t object = new_slot();
        skip_whitespace();
        if (cur_ == end_) return fail_here(kEofWhileParsingObject);
        const std::size_t base = member_count_;
        if (*cur_ != '}') {
            for (;;) {
                if (*cur_ != '"') return fail_at_byte(kKeyMustBeAString);
                ++cur_;
                const std::size_t key = new_slot();
                const char *readable_end = nullptr;
                if (!read_string(key, readable_end)) return false;
                add_member(key, readable_end);
                skip_whitespace();
                if (cur_ == end_) return fail_here(kEofWhileParsingObject);
                if (*cur_ != ':') return fail_at_byte(kExpectedColon);
                ++cur_;
                if (!read_value()) return false;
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
        close_object(object, base);
        return true;
    }

    // --- object members ----------------------------------------------------

    // The key's bytes can be read up to `readable_end`, also past the key.
    void add_member(std::size_t key, const char *readable_end) {
        if (member_count_ == member_capacity_) [[unlikely]]
            grow_members();
        const Slot &slot = slots_[key];
        const char *const data = string_data(slot);
        members_[member_count_] = {key_prefix(data, count_of(slot), readable_end - data),
                                   static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(member_count_)};
        ++member_count_;
    }

    [[gnu::noinline]] void grow_members() {
        members_.resize(std::max<std::size_t>(32, 2 * members_.size()));
        member_capacity_ = members_.size();
    }

    std::string_view key_of(const MemberEntry &entry) const { return string_of(slots_[entry.key_slot]); }

    bool key_before(const MemberEntry &a, const MemberEntry &b) const {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return key_of(a) < key_of(b);
    }
    bool same_key(const MemberEntry &a, const MemberEntry &b) const {
        return a.prefix == b.prefix && key_of(a) == key_of(b);
    }

    // Key order, and of equal keys the one read first first, so that the
    // last of a run of equal keys is the occurrence that counts.
    void sort_members(MemberEntry *first, std::size_t count) const {
        constexpr std::size_t kInsertionSortLimit = 16;
        if (count <= kInsertionSortLimit) {
            // Stable: equal keys keep the order they were read in.
            for (std::size_t i = 1; i < count; ++i) {
                const MemberEntry entry = first[i];
                std::size_t j = i;
                for (; j > 0 && key_before(entry, first[j - 1]); --j) first[j] = first[j - 1];
                first[j] = entry;
            }
            return;
        }
        std::sort(first, first + count, [this](const MemberEntry &a, const MemberEntry &b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            const int order = key_of(a).compare(key_of(b));
            return order != 0 ? order < 0 : a.key_slot < b.key_slot;
        });
    }

    // Puts the members in key order. Returns true when their keys are known
    // to be distinct: in strictly ascending order, which is then the only
    // order a sort can give.
    bool order_members(MemberEntry *first, std::size_t count, std::size_t base) {
        if (is_ascending(first, count)) return true;
        if (count < kRememberedOrderMin || count > MemberOrders::kLargest) {
            sort_members(first, count);
            return false;
        }
        if (try_remembered_order(first, count)) return true;
        sort_members(first, count);
        remember_order(first, count, base);
        return false;
    }

    bool is_ascending(const MemberEntry *first, std::size_t count) const {
        for (std::size_t i = 1; i < count; ++i) {
            if (!key_before(first[i - 1], first[i])) return false;
        }
        return true;
    }

    // Below this many members a sort costs about as much as trying an order.
    static constexpr std::size_t kRememberedOrderMin = 4;

    bool try_remembered_order(MemberEntry *first, std::size_t count) const {
        if ((orders_.known >> (count - 1) & 1) == 0) return false;
        const std::uint8_t *const places = orders_.places.data() + (count - 1) * MemberOrders::kLargest;
        MemberEntry ordered[MemberOrders::kLargest];
        for (std::size_t i = 0; i < count; ++i) ordered[i] = first[places[i]];
        if (!is_ascending(ordered, count)) return false;
        std::copy(ordered, ordered + count, first);
        return true;
    }

    // The members, read from member `base` of the stack on, are sorted.
    void remember_order(const MemberEntry *first, std::size_t count, std::size_t base) {
        if (orders_.places.empty()) orders_.places.resize(MemberOrders::kLargest * MemberOrders::kLargest);
        std::uint8_t *const places = orders_.places.data() + (count - 1) * MemberOrders::kLargest;
        for (std::size_t i = 0; i < count; ++i) places[i] = static_cast<std::uint8_t>(first[i].position - base);
        orders_.known |= std::uint64_t{1} << (count - 1);
    }

    void close_object(std::size_t object, std::size_t base) {
        MemberEntry *const first = members_.data() + base;
        const std::size_t count = member_count_ - base;
        const bool distinct = order_members(first, count, base);

        std::vector<std::uint32_t> &index = storage_.index;
        if (index.size() - storage_.index_count < count) index.resize(std::max(2 * index.size(), storage_.index_count + count + 16));
        const std::size_t start = storage_.index_count;
        std::uint32_t *entry = index.data() + start;
        if (distinct) {
            for (std::size_t i = 0; i < count; ++i) *entry++ = static_cast<std::uint32_t>(first[i].key_slot - object);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                if (i + 1 < count && same_key(first[i], first[i + 1])) continue;
                *entry++ = static_cast<std::uint32_t>(first[i].key_slot - object);
            }
        }
        const auto kept = static_cast<std::size_t>(entry - (index.data() + start));
        storage_.index_count = start + kept;
        set(object, JsonKind::Object, kept, container_payload(slot_count_ - object, start));
        member_count_ = base;
    }

    // --- strings -----------------------------------------------------------

    // Reads the rest of a string whose opening quote is consumed into slot
    // `at`. A string without escapes stays where it is in the text, which
    // can be read up to its end (`readable_end`); a decoded one up to the
    // padding after the decoded strings.
    [[gnu::always_inline]] bool read_string(std::size_t at, const char *&readable_end) {
        const char *const content = cur_;
        std::uint64_t seen = 0;
        const char *const special = find_string_special(cur_, end_, seen);
        if (special != end_ && *special == '"') [[likely]] {
            cur_ = special + 1;
            if (!check_utf8(content, special, seen)) return false;
            set(at, JsonKind::String, static_cast<std::uint64_t>(special - content), address_of(content));
            readable_end = end_;
            return true;
        }
        if (!read_escaped_string(at, content, special, seen)) return false;
        readable_end = strings_end_;
        return true;
    }

    // The same from the first byte that is not plain content on. Decoded
    // strings go to the storage's string bytes, which are made large enough
    // at the first escape for every string still to come: decoding never
    // makes a string longer than its text.
    [[gnu::noinline]] bool read_escaped_string(std::size_t at, const char *content, const char *special, std::uint64_t seen) {
        if (strings_end_ == nullptr) reserve_strings(content);
        char *const out = storage_.strings.data() + storage_.string_bytes;
        char *o = out;
        const char *run = content;
        bool escape = false;
        for (;;) {
            std::memcpy(o, run, static_cast<std::size_t>(special - run));
            o += special - run;
            cur_ = special;
            if (cur_ == end_) return fail_here(kEofWhileParsingString);
            const char c = *cur_;
            if (c == '"') {
                ++cur_;
                if (!check_utf8(content, special, seen)) return false;
                const auto length = static_cast<std::uint64_t>(o - out);
                slots_[at] = Slot{make_tag(JsonKind::String, length) | (escape ? json_detail::kNeedsEscape : 0),
                                  address_of(out)};
                storage_.string_bytes += length;
                return true;
            }
            if (c != '\\') return fail_at_byte(kControlCharacter);
            ++cur_;
            if (!read_escape(o, escape)) return false;
            run = cur_;
            special = find_string_special(cur_, end_, seen);
        }
    }

    void reserve_strings(const char *from) {
        const auto needed = storage_.string_bytes + static_cast<std::size_t>(end_ - from) + kStringPadding;
        if (storage_.strings.size() < needed) storage_.strings.resize(std::max(needed, 2 * storage_.strings.size()));
        strings_end_ = storage_.strings.data() + storage_.strings.size();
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
    bool read_escape(char *&out, bool &escape) {
        if (cur_ == end_) return fail_here(kEofWhileParsingString);
        const char c = *cur_++;
        char decoded;
        switch (c) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': *out++ = '/'; return true;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': return read_unicode_escape(out, escape);
        default: return fail_here(kInvalidEscape);  // just past the offending byte
        }
        *out++ = decoded;
        escape = true;
        return true;
    }

    // "\u" is consumed. A high surrogate must be followed at once by the
    // escape of a low one; together they stand for one code point.
    bool read_unicode_escape(char *&out, bool &escape) {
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
        if (needs_escape(code)) escape = true;
        out = put_code_point(out, code);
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

    // --- numbers -----------------------------------------------------------

    // The grammar, the kind (exact integer or double) and the decimal-to-
    // double rule with its saturating significand. Most numbers have few
    // digits and no exponent, which read_short_number takes at once.
    [[gnu::always_inline]] bool read_number() {
        if constexpr (std::endian::native == std::endian::little) {
            if (read_short_number()) return true;
        }
        return read_any_number();
    }

    // An optional "-", 1 to 15 integer digits, optionally "." and fraction
    // digits, at most 19 digits in all, then neither a digit nor an "e":
    // with so few digits every one joins the significand (the rule's limit
    // is never reached), so its value is that of all the digits, and the
    // decimal exponent minus the number of fraction digits. Anything else,
    // errors included, is left to read_any_number: returns false having
    // consumed nothing.
    [[gnu::always_inline]] bool read_short_number() {
        const char *p = cur_;
        const bool negative = *p == '-';
        p += negative ? 1 : 0;
        const DigitRun integer = digit_run(p, end_);
        if (integer.length == 0 || integer.length > 15 || (*p == '0' && integer.length > 1)) return false;
        p += integer.length;
        const auto is_exponent = [this](const char *at) { return at != end_ && (*at == 'e' || *at == 'E'); };
        if (p != end_ && *p == '.') {
            const DigitRun fraction = digit_run(p + 1, end_);
            if (fraction.length == 0 || fraction.length > 15 || integer.length + fraction.length > 19) return false;
            p += 1 + fraction.length;
            if (is_exponent(p)) return false;
            const std::uint64_t significand = integer.value * kPowersOfTen[fraction.length] + fraction.value;
            double magnitude = 0;
            decimal_to_double(significand, -fraction.length, magnitude);
            cur_ = p;
            return add_double(negative ? -magnitude : magnitude);
        }
        if (is_exponent(p)) return false;
        cur_ = p;
        if (!negative) {
            set(new_slot(), JsonKind::Unsigned, 0, integer.value);
            return true;
        }
        if (integer.value == 0) return add_double(-0.0);  // "-0" is a double
        set(new_slot(), JsonKind::Negative, 0, ~integer.value + 1);
        return true;
    }

    [[gnu::noinline]] bool read_any_number() {
        const bool negative = *cur_ == '-';
        if (negative) ++cur_;
        if (cur_ == end_) return fail_here(kEofWhileParsingValue);

        std::uint64_t significand = 0;
        std::int64_t exponent = 0;  // decimal exponent; 64 bits cannot overflow on any text
        bool integer_overflowed = false;
        if (*cur_ == '0') {
            ++cur_;
            if (cur_ != end_ && is_digit(*cur_)) return fail_at_byte(kInvalidNumber);
        } else if (is_digit(*cur_)) {
            // Digits that would overflow the significand raise the exponent.
            const char *const overflow = add_digits(cur_, end_, significand);
            cur_ = skip_digits(overflow, end_);
            integer_overflowed = overflow != cur_;
            exponent += cur_ - overflow;
        } else {
            return fail_at_byte(kInvalidNumber);
        }

        bool is_integer = true;
        if (cur_ != end_ && *cur_ == '.') {
            is_integer = false;
            ++cur_;
            if (!read_fraction(significand, exponent)) return false;
        }
        if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
            is_integer = false;
            ++cur_;
            bool exponent_overflowed = false;
            if (!read_exponent(significand, exponent, exponent_overflowed)) return false;
            if (exponent_overflowed) return add_double(negative ? -0.0 : 0.0);
        }

        if (is_integer && !integer_overflowed) {
            if (!negative) {
                set(new_slot(), JsonKind::Unsigned, 0, significand);
                return true;
            }
            constexpr std::uint64_t kLargestNegativeMagnitude = std::uint64_t{1} << 63;
            if (significand != 0 && significand <= kLargestNegativeMagnitude) {
                // Two's complement of the magnitude: INT64_MIN included.
                set(new_slot(), JsonKind::Negative, 0, ~significand + 1);
                return true;
            }
            // "-0" and integers below INT64_MIN are doubles.
        }
        double magnitude = 0;
        if (!decimal_to_double(significand, saturate_to_int32(exponent), magnitude))
            return fail_here(kNumberOutOfRange);
        return add_double(negative ? -magnitude : magnitude);
    }

    bool add_double(double value) {
        set(new_slot(), JsonKind::Double, 0, std::bit_cast<std::uint64_t>(value));
        ++doubles_;
        return true;
    }

    // The "." is consumed; at least one digit must follow. Digits join the
    // significand until one would overflow it; from there on they are skipped.
    bool read_fraction(std::uint64_t &significand, std::int64_t &exponent) {
        if (cur_ == end_) return fail_here(kEofWhileParsingValue);
        if (!is_digit(*cur_)) return fail_at_byte(kInvalidNumber);
        const char *const overflow = add_digits(cur_, end_, significand);
        exponent -= overflow - cur_;
        cur_ = skip_digits(overflow, end_);
        return true;
    }

    // The "e" is consumed. The exponent's value saturates the decimal
    // exponent at the 32-bit limits; a value beyond 2147483647 is out of range
    // for a non-zero number with a positive exponent and makes anything else
    // zero (`overflowed`).
    bool read_exponent(std::uint64_t significand, std::int64_t &exponent, bool &overflowed) {
        bool negative_exponent = false;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
            negative_exponent = *cur_ == '-';
            ++cur_;
        }
        if (cur_ == end_) return fail_here(kEofWhileParsingValue);
        if (!is_digit(*cur_)) return fail_at_byte(kInvalidNumber);
        std::int32_t value = 0;
        for (; cur_ != end_ && is_digit(*cur_); ++cur_) {
            const int digit = *cur_ - '0';
            if (value > (kExponentLimit - digit) / 10) {
                ++cur_;
                if (significand != 0 && !negative_exponent) return fail_here(kNumberOutOfRange);
                while (cur_ != end_ && is_digit(*cur_)) ++cur_;
                overflowed = true;
                return true;
            }
            value = value * 10 + digit;
        }
        const std::int64_t base = saturate_to_int32(exponent);
        exponent = saturate_to_int32(negative_exponent ? base - value : base + value);
        return true;
    }

    const char *begin_;
    const char *cur_;
    const char *end_;
    Utf8Check check_;
    int depth_ = 0;
    Storage &storage_;
    Slot *slots_ = nullptr;
    std::size_t slot_count_ = 0;
    std::size_t slot_capacity_ = 0;
    std::vector<MemberEntry> &members_;
    std::size_t member_count_ = 0;
    std::size_t member_capacity_ = 0;
    MemberOrders &orders_;
    // The end of the decoded strings' room; null until the first escape.
    const char *strings_end_ = nullptr;
    std::size_t doubles_ = 0;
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

std::optional<JsonReadError> JsonArena::read(std::string_view text, Utf8Check check) {
    Reader reader(text, check, storage_, members_, orders_);
    if (reader.read_document()) return std::nullopt;
    return reader.error();
}

void JsonArena::release_above(std::size_t keep) {
    if (storage_.capacity_bytes() + members_.size() * sizeof(MemberEntry) + orders_.places.size() <= keep) return;
    storage_ = Storage();
    members_ = std::vector<MemberEntry>();
    orders_ = MemberOrders();
}

std::optional<JsonReadError> read_json(std::string_view text, Utf8Check check, JsonValue &out) {
    JsonArena arena;
    if (std::optional<JsonReadError> error = arena.read(text, check)) return error;
    out = JsonValue::copy_of(arena.root());
    return std::nullopt;
}

}  // namespace tervin
