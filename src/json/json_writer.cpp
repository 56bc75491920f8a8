// The text is written with plain stores into room that the caller has made
// for the document's bound, so that no piece checks or grows a buffer: the
// reader knows that bound when it is done (the text's length and a
// number's worth for each double), a built document when it is built.
#include "json/json_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/integer_text.h"
#include "json/number_text.h"
#include "json/string_scan.h"

namespace tervin {
namespace {

using json_detail::count_of;
using json_detail::index_start_of;
using json_detail::kind_of;
using json_detail::Slot;
using json_detail::span_of;
using json_detail::string_data;

// Past the end of the text: what the number writers store beyond their
// end, and the 16-byte stores of string copies.
constexpr std::size_t kWriteSlack = kNumberWriteSlack;
static_assert(kWriteSlack >= 16);

constexpr char kLowerHexDigits[] = "0123456789abcdef";

template <std::size_t N>
void copy_fixed(char *to, const char *from) {
    char bytes[N];
    std::memcpy(bytes, from, N);
    std::memcpy(to, bytes, N);
}

// Copies [from, from + length) to `to`, reading nothing outside it: short
// runs as two overlapping fixed-size moves, which need no call.
void copy_run(char *to, const char *from, std::size_t length) {
    if (length > 32) {
        std::memcpy(to, from, length);
    } else if (length > 16) {
        copy_fixed<16>(to, from);
        copy_fixed<16>(to + length - 16, from + length - 16);
    } else if (length >= 8) {
        copy_fixed<8>(to, from);
        copy_fixed<8>(to + length - 8, from + length - 8);
    } else if (length >= 4) {
        copy_fixed<4>(to, from);
        copy_fixed<4>(to + length - 4, from + length - 4);
    } else if (length > 0) {
        to[0] = from[0];
        to[length / 2] = from[length / 2];
        to[length - 1] = from[length - 1];
    }
}

// The escape of one special byte: the six short forms, otherwise \u00xx in
// lower-case hexadecimal.
char *put_escape(char *p, unsigned char c) {
    char letter = 0;
    switch (c) {
    case '"': letter = '"'; break;
    case '\\': letter = '\\'; break;
    case '\b': letter = 'b'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\f': letter = 'f'; break;
    case '\r': letter = 'r'; break;
    default: break;
    }
    if (letter != 0) {
        p[0] = '\\';
        p[1] = letter;
        return p + 2;
    }
    std::memcpy(p, "\\u00", 4);
    p[4] = kLowerHexDigits[c >> 4];
    p[5] = kLowerHexDigits[c & 0x0f];
    return p + 6;
}

// Only the quote, the backslash and U+0000..U+001F are escaped; "/", DEL and
// all non-ASCII text (U+2028 and U+2029 included) go out as they are.
char *put_escaped(char *p, const char *text, std::size_t length) {
    const char *const end = text + length;
    const char *run = text;
    for (;;) {
        const char *const special = find_string_special(run, end);
        copy_run(p, run, static_cast<std::size_t>(special - run));
        p += special - run;
        if (special == end) return p;
        p = put_escape(p, static_cast<unsigned char>(*special));
        run = special + 1;
    }
}

char *write_string(char *p, const Slot &slot) {
    const char *const text = string_data(slot);
    const auto length = static_cast<std::size_t>(count_of(slot));
    *p++ = '"';
    if ((slot.tag & json_detail::kNeedsEscape) != 0) {
        p = put_escaped(p, text, length);
    } else {
        copy_run(p, text, length);
        p += length;
    }
    *p++ = '"';
    return p;
}

char *write_array(char *p, const Slot *array, const std::uint32_t *index);
char *write_object(char *p, const Slot *object, const std::uint32_t *index);

// Values are written inline where they occur, in the loops of arrays and
// objects; only containers cost a call.
[[gnu::always_inline]] inline char *write_value(char *p, const Slot *slot, const std::uint32_t *index) {
    switch (kind_of(*slot)) {
    case JsonKind::Null: std::memcpy(p, "null", 4); return p + 4;
    case JsonKind::Bool:
        if (slot->payload != 0) {
            std::memcpy(p, "true", 4);
            return p + 4;
        }
        std::memcpy(p, "false", 5);
        return p + 5;
    case JsonKind::Unsigned: return write_unsigned(p, slot->payload);
    case JsonKind::Negative: return write_signed(p, static_cast<std::int64_t>(slot->payload));
    case JsonKind::Double: return write_double(p, std::bit_cast<double>(slot->payload));
    case JsonKind::String: return write_string(p, *slot);
    case JsonKind::Array: return write_array(p, slot, index);
    case JsonKind::Object: return write_object(p, slot, index);
    }
    return p;
}

[[gnu::noinline]] char *write_array(char *p, const Slot *array, const std::uint32_t *index) {
    *p++ = '[';
    const Slot *element = array + 1;
    const Slot *const end = array + span_of(*array);
    if (element != end) {
        for (;;) {
            p = write_value(p, element, index);
            element += span_of(*element);
            if (element == end) break;
            *p++ = ',';
        }
    }
    *p++ = ']';
    return p;
}

// Members in the order of the object's index entries: ascending keys.
[[gnu::noinline]] char *write_object(char *p, const Slot *object, const std::uint32_t *index) {
    *p++ = '{';
    const std::uint32_t *entry = index + index_start_of(*object);
    const std::uint32_t *const end = entry + count_of(*object);
    if (entry != end) {
        for (;;) {
            const Slot *const key = object + *entry;
            p = write_string(p, *key);
            *p++ = ':';
            p = write_value(p, key + 1, index);
            if (++entry == end) break;
            *p++ = ',';
        }
    }
    *p++ = '}';
    return p;
}

}  // namespace

std::size_t json_text_room(JsonView value) {
    return std::max(value.document().text_bound, json_detail::kLongestScalarText) + kWriteSlack;
}

char *write_json(char *out, JsonView value) { return write_value(out, &value.slot(), value.document().index.data()); }

void append_json(std::string &out, JsonView value) {
    const std::size_t start = out.size();
    out.resize(start + json_text_room(value));
    char *const end = write_json(out.data() + start, value);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

void append_json_string(std::string &out, std::string_view text) {
    const std::size_t start = out.size();
    out.resize(start + 2 + 6 * text.size() + kWriteSlack);
    char *p = out.data() + start;
    *p++ = '"';
    p = put_escaped(p, text.data(), text.size());
    *p++ = '"';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace tervin
