#include "common/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tervin {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// How the bytes at a non-ASCII position read: `length` bytes form one
// well-formed sequence (`complete`), or the first `length` bytes (at least
// one) are the maximal subpart of an ill-formed one, the unit that a lossy
// decoder replaces by a single U+FFFD.
struct Sequence {
    std::size_t length;
    bool complete;
};

// Well-formed sequences as the Unicode standard tabulates them: the second
// byte's range depends on the lead byte (which excludes overlong forms,
// surrogates and code points above U+10FFFF); later bytes are 80..BF.
Sequence read_sequence(const unsigned char *p, std::size_t available) {
    const unsigned char lead = p[0];
    std::size_t need = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {1, false};
    }
    if (available < 2 || p[1] < second_low || p[1] > second_high) return {1, false};
    for (std::size_t i = 2; i < need; ++i) {
        if (i >= available || (p[i] & 0xC0) != 0x80) return {i, false};
    }
    return {need, true};
}

// Skips ASCII bytes, eight at a time where possible.
const unsigned char *skip_ascii(const unsigned char *p, const unsigned char *end) {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if ((word & kHighBits) != 0) break;
        p += 8;
    }
    while (p != end && *p < 0x80) ++p;
    return p;
}

}  // namespace

// The same rules as read_sequence, written out for the common lead bytes
// so that text in any script is checked without a call per character.
bool is_valid_utf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    for (;;) {
        p = skip_ascii(p, end);
        if (p == end) return true;
        do {
            const unsigned char lead = *p;
            const auto available = end - p;
            if (lead >= 0xC2 && lead <= 0xDF) {
                if (available < 2 || (p[1] & 0xC0) != 0x80) return false;
                p += 2;
            } else if (lead >= 0xE1 && lead <= 0xEC) {
                if (available < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
                p += 3;
            } else {
                const Sequence sequence = read_sequence(p, static_cast<std::size_t>(available));
                if (!sequence.complete) return false;
                p += sequence.length;
            }
        } while (p != end && *p >= 0x80);
    }
}

void append_utf8_lossy(std::string &out, std::string_view bytes) {
    const auto *begin = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *p = begin;
    const auto *end = p + bytes.size();
    const auto *run = p;  // start of the valid bytes not yet copied
    out.reserve(out.size() + bytes.size());
    for (;;) {
        p = skip_ascii(p, end);
        if (p == end) break;
        const Sequence sequence = read_sequence(p, static_cast<std::size_t>(end - p));
        if (!sequence.complete) {
            out.append(bytes.data() + (run - begin), static_cast<std::size_t>(p - run));
            out += kReplacementCharacter;
            run = p + sequence.length;
        }
        p += sequence.length;
    }
    out.append(bytes.data() + (run - begin), static_cast<std::size_t>(end - run));
}

}  // namespace tervin
