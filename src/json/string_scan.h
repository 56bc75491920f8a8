// Finding the bytes that end a run of plain string content: the double
// quote, the backslash and the control characters U+0000..U+001F. Reader and
// writer both copy everything in between as one block.
#pragma once

#include <cstdint>
#include <cstring>

namespace tervin {

namespace string_scan_detail {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Non-zero when some byte of `word` is below `limit` (limit at most 0x80).
// Exact as to whether such a byte exists, which is all the caller needs.
constexpr std::uint64_t has_byte_below(std::uint64_t word, std::uint8_t limit) {
    return (word - kOnes * limit) & ~word & kHighBits;
}
constexpr std::uint64_t has_byte_equal(std::uint64_t word, std::uint8_t byte) {
    return has_byte_below(word ^ (kOnes * byte), 1);
}
}  // namespace string_scan_detail

constexpr bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Returns the first special byte in [p, end), or `end`. Every byte passed
// over is ORed into `seen` (test `seen & 0x80` for non-ASCII content); bytes
// of the word holding the special byte may be included too.
inline const char *find_string_special(const char *p, const char *end, std::uint64_t &seen) {
    using namespace string_scan_detail;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        seen |= word;
        if ((has_byte_equal(word, '"') | has_byte_equal(word, '\\') | has_byte_below(word, 0x20)) != 0) break;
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

}  // namespace tervin
