// Byte scans of the reader and writer: the bytes that end a run of plain
// string content (the double quote, the backslash and the control
// characters U+0000..U+001F; reader and writer both copy everything in
// between as one block), and the end of a run of white space.
//
// The scans look at 16 bytes at a time through the compiler's portable
// vector types (plain SSE2 on x86-64, no target flags), then at 8-byte
// words, then at single bytes. Each test yields a mark per byte, exact for
// every byte, so the first special byte is found by counting the zero bits
// before the first mark instead of looking at the bytes again. Where SSE2
// is there (all of x86-64), the marks of a block become one bit per byte
// in a single instruction.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tervin {

namespace string_scan_detail {

typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef std::uint64_t Words2 __attribute__((vector_size(16)));

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLowBits = 0x7f7f7f7f7f7f7f7fULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` that is below `limit` (1..0x80).
// Adding 0x80 - limit to the low seven bits carries into the high bit
// exactly when they reach the limit, and never into the next byte.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint64_t limit) {
    return ~(((word & kLowBits) + kOnes * (0x80 - limit)) | word) & kHighBits;
}

constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint64_t byte) {
    return bytes_below(word ^ (kOnes * byte), 1);
}

constexpr std::uint64_t special_bytes(std::uint64_t word) {
    return bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_below(word, 0x20);
}

// The memory position (0..7) of the first marked byte of a non-zero word
// of marks loaded from memory.
inline std::ptrdiff_t first_marked(std::uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(marks) / 8;
    return std::countl_zero(marks) / 8;
}

inline std::uint64_t fold(const Bytes16 &bytes) {
    const auto words = std::bit_cast<Words2>(bytes);
    return words[0] | words[1];
}

// The first byte of [p, p + 16) whose mark is set (0xff), or nullptr.
inline const char *first_marked_in_block(const char *p, const Bytes16 &marks) {
#if defined(__SSE2__)
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(marks)));
    return bits == 0 ? nullptr : p + std::countr_zero(bits);
#else
    const auto words = std::bit_cast<Words2>(marks);
    if ((words[0] | words[1]) == 0) return nullptr;
    return words[0] != 0 ? p + first_marked(words[0]) : p + 8 + first_marked(words[1]);
#endif
}

// The first byte of [p, p + 16) whose mark is clear, or nullptr.
inline const char *first_unmarked_in_block(const char *p, const Bytes16 &marks) {
#if defined(__SSE2__)
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(std::bit_cast<__m128i>(marks)));
    return bits == 0xFFFF ? nullptr : p + std::countr_zero(~bits);
#else
    const auto words = std::bit_cast<Words2>(marks);
    if ((words[0] & words[1]) == ~std::uint64_t{0}) return nullptr;
    return words[0] != ~std::uint64_t{0} ? p + first_marked(~words[0]) : p + 8 + first_marked(~words[1]);
#endif
}

// The first special byte in [p, p + 16), or nullptr.
inline const char *find_in_block(const char *p, const Bytes16 &bytes) {
    return first_marked_in_block(p, (bytes == '"') | (bytes == '\\') | (bytes < 0x20));
}

}  // namespace string_scan_detail

constexpr bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Returns the first special byte in [p, end), or `end`. Every byte passed
// over is ORed into `seen` (test `seen & 0x80` for non-ASCII content); bytes
// of the 16- or 8-byte block holding the special byte may be included too.
inline const char *find_string_special(const char *p, const char *end, std::uint64_t &seen) {
    using namespace string_scan_detail;
    Bytes16 seen16 = {};
    while (end - p >= 16) {
        Bytes16 bytes;
        std::memcpy(&bytes, p, sizeof bytes);
        seen16 |= bytes;
        if (const char *special = find_in_block(p, bytes)) {
            seen |= fold(seen16);
            return special;
        }
        p += 16;
    }
    seen |= fold(seen16);
    if (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        seen |= word;
        if (const std::uint64_t marks = special_bytes(word)) return p + first_marked(marks);
        p += 8;
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (is_string_special(c)) return p;
        seen |= c;
    }
    return end;
}

inline const char *find_string_special(const char *p, const char *end) {
    std::uint64_t ignored = 0;
    return find_string_special(p, end, ignored);
}

constexpr bool is_json_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

namespace string_scan_detail {

// The white space scan for any mix of the four white space bytes.
inline const char *skip_any_json_whitespace(const char *p, const char *end) {
    while (end - p >= 16) {
        Bytes16 bytes;
        std::memcpy(&bytes, p, sizeof bytes);
        const Bytes16 other = ~((bytes == ' ') | (bytes == '\n') | (bytes == '\r') | (bytes == '\t'));
        if (const char *found = first_marked_in_block(p, other)) return found;
        p += 16;
    }
    while (p != end && is_json_whitespace(*p)) ++p;
    return p;
}

// Where a run of line feeds and spaces ends: at a byte above the space,
// which is no white space, or at any other byte, from which the scan that
// tells all four apart goes on.
inline const char *end_of_blank_run(const char *found, const char *end) {
    if (static_cast<unsigned char>(*found) > ' ') return found;
    return skip_any_json_whitespace(found, end);
}

}  // namespace string_scan_detail

// Returns the first byte in [p, end) that is not JSON white space (space,
// line feed, carriage return, tab), or `end`. Compact text (the events of
// the Python package) has none; indentation comes in runs of line feeds and
// spaces, which are looked for first, 16 bytes at a time.
inline const char *skip_json_whitespace(const char *p, const char *end) {
    using namespace string_scan_detail;
    if (p == end || static_cast<unsigned char>(*p) > ' ') return p;
    while (end - p >= 16) {
        Bytes16 bytes;
        std::memcpy(&bytes, p, sizeof bytes);
        if (const char *found = first_unmarked_in_block(p, (bytes == ' ') | (bytes == '\n')))
            return end_of_blank_run(found, end);
        p += 16;
    }
    return skip_any_json_whitespace(p, end);
}

}  // namespace tervin
