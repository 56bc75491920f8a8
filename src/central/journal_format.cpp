/*
 * Encodes and decodes the journal's layout on disk: segment headers, length-prefixed entries
 * guarded by CRC-32C, and segment file names. Integers are written little-endian one byte at a
 * time by put and read back by get, so the layout does not depend on the host's byte order or
 * alignment. append_encoded_entry writes the length, a zero checksum, the fixed fields and the
 * variable parts, then patches in the payload's checksum; decode_entry checks the length, then the
 * checksum, then the fields.
 */
#include "central/journal_format.h"

#include <array>
#include <charconv>
#include <cstring>

namespace tervin::central {
namespace {

constexpr char kSegmentMagic[8] = {'T', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".journal";
// Twenty digits hold any 64-bit id; the largest, 18446744073709551615, has twenty.
constexpr std::size_t kSegmentIdDigits = 20;

// Built at compile time; 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise,
// so the constant is xored in without a branch.
constexpr std::array<std::uint32_t, 256> make_crc32c_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
        table[i] = crc;
    }
    return table;
}
constexpr auto kCrc32cTable = make_crc32c_table();

// Low byte first: a std::uint16_t 0x0102 appends 0x02 then 0x01; signed values keep their
// two's-complement bytes.
template <typename Integer>
void put(std::string &out, Integer value) {
    for (std::size_t i = 0; i < sizeof(Integer); ++i)
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xFF));
}

// Each byte goes through unsigned char, so a byte of 0x80 or above is not sign-extended into the
// higher bits.
template <typename Integer>
Integer get(const char *bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Integer); ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return static_cast<Integer>(value);
}

}  // namespace

namespace {

// Takes and returns the running value without the initial or final inversion, so it can finish
// what crc32c_sse42 began.
std::uint32_t crc32c_bytewise(std::uint32_t crc, std::string_view bytes) {
    for (const char c : bytes) crc = kCrc32cTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// SSE4.2's crc32 instruction computes CRC-32C eight bytes at a time: the
// loader checks every entry it reads, a megabyte or more per batch.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc, std::string_view bytes) {
    std::uint64_t wide = crc;
    std::size_t at = 0;
    // memcpy loads each word whatever its alignment. Example: 21 bytes go as two eight-byte words,
    // then five bytes through the table.
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        wide = __builtin_ia32_crc32di(wide, word);
    }
    return crc32c_bytewise(static_cast<std::uint32_t>(wide), bytes.substr(at));
}
#endif

}  // namespace

std::uint32_t crc32c(std::string_view bytes) {
#if defined(__x86_64__)
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    // Both paths start from all ones and invert at the end, so the same bytes give the same
    // checksum on either.
    if (hardware) return crc32c_sse42(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
#endif
    return crc32c_bytewise(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
}

// The table path only, whatever the CPU.
std::uint32_t crc32c_portable(std::string_view bytes) { return crc32c_bytewise(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu; }

std::size_t encoded_size(const JournalEntry &entry) {
    return kEntryHeaderSize + kEntryFixedPayload + entry.host.size() + entry.file.size() + entry.record.size();
}

void append_encoded_entry(std::string &out, const JournalEntry &entry) {
    const std::size_t start = out.size();
    // The length written counts the payload only, not the header holding it.
    const std::size_t payload = encoded_size(entry) - kEntryHeaderSize;
    put(out, static_cast<std::uint32_t>(payload));
    put(out, std::uint32_t{0});  // the checksum, filled in below
    put(out, static_cast<std::uint8_t>(entry.kind));
    put(out, entry.received_ns);
    put(out, entry.file_offset);
    put(out, static_cast<std::uint16_t>(entry.host.size()));
    put(out, static_cast<std::uint32_t>(entry.file.size()));
    out.append(entry.host).append(entry.file).append(entry.record);
    // The checksum covers the payload, from just past the header to the end of the record, not the
    // length field.
    const std::uint32_t crc = crc32c(std::string_view(out).substr(start + kEntryHeaderSize));
    std::string checksum;
    put(checksum, crc);
    // Overwrites the zero placeholder four bytes in, right after the length.
    out.replace(start + 4, 4, checksum);
}

DecodedEntry decode_entry(std::string_view bytes) {
    // Incomplete means the bytes end before the entry does, as in a torn tail; Damaged means the
    // bytes are there but wrong.
    if (bytes.size() < kEntryHeaderSize) return {DecodeStatus::Incomplete, {}, 0};
    const std::size_t payload = get<std::uint32_t>(bytes.data());
    // The length is checked against its bounds before the wait for more bytes, so a garbage length
    // is reported as Damaged, not Incomplete.
    if (payload < kEntryFixedPayload || payload > kMaxEntryPayload) return {DecodeStatus::Damaged, {}, 0};
    if (bytes.size() - kEntryHeaderSize < payload) return {DecodeStatus::Incomplete, {}, 0};
    const std::string_view body = bytes.substr(kEntryHeaderSize, payload);
    if (crc32c(body) != get<std::uint32_t>(bytes.data() + 4)) return {DecodeStatus::Damaged, {}, 0};

    // Offsets follow append_encoded_entry: kind at 0, received_ns at 1, file_offset at 9, host
    // size at 17, file size at 19.
    const char *p = body.data();
    const auto kind = get<std::uint8_t>(p);
    if (kind > static_cast<std::uint8_t>(EntryKind::UnparsedFrame)) return {DecodeStatus::Damaged, {}, 0};
    JournalEntry entry;
    entry.kind = static_cast<EntryKind>(kind);
    entry.received_ns = get<std::int64_t>(p + 1);
    entry.file_offset = get<std::int64_t>(p + 9);
    const std::size_t host_size = get<std::uint16_t>(p + 17);
    const std::size_t file_size = get<std::uint32_t>(p + 19);
    // The record gets whatever follows host and file, so only their sizes need checking.
    if (host_size + file_size > payload - kEntryFixedPayload) return {DecodeStatus::Damaged, {}, 0};
    const std::string_view rest = body.substr(kEntryFixedPayload);
    entry.host = rest.substr(0, host_size);
    entry.file = rest.substr(host_size, file_size);
    entry.record = rest.substr(host_size + file_size);
    return {DecodeStatus::Whole, entry, kEntryHeaderSize + payload};
}

std::optional<std::int64_t> peek_received_ns(std::string_view bytes) {
    // Reads only the received time, just past the kind byte, without checking the length or the
    // checksum.
    if (bytes.size() < kEntryPrefixWithTime) return std::nullopt;
    return get<std::int64_t>(bytes.data() + kEntryHeaderSize + 1);
}

std::string encode_segment_header(std::uint64_t segment_id) {
    // Magic, id, zero padding to four bytes short of the header size, then the CRC-32C of all of
    // it.
    std::string header(kSegmentMagic, sizeof kSegmentMagic);
    put(header, segment_id);
    header.resize(kSegmentHeaderSize - 4, '\0');
    put(header, crc32c(header));
    return header;
}

std::optional<std::uint64_t> decode_segment_header(std::string_view bytes) {
    if (bytes.size() < kSegmentHeaderSize) return std::nullopt;
    if (std::memcmp(bytes.data(), kSegmentMagic, sizeof kSegmentMagic) != 0) return std::nullopt;
    if (crc32c(bytes.substr(0, kSegmentHeaderSize - 4)) != get<std::uint32_t>(bytes.data() + kSegmentHeaderSize - 4))
        return std::nullopt;
    return get<std::uint64_t>(bytes.data() + sizeof kSegmentMagic);
}

std::string segment_file_name(std::uint64_t segment_id) {
    // Zero-padded, so 42 becomes segment-00000000000000000042.journal and names sort in id order.
    char digits[kSegmentIdDigits];
    std::memset(digits, '0', sizeof digits);
    char text[kSegmentIdDigits];
    const auto end = std::to_chars(text, text + sizeof text, segment_id).ptr;
    const auto length = static_cast<std::size_t>(end - text);
    std::memcpy(digits + sizeof digits - length, text, length);
    std::string name(kSegmentPrefix);
    name.append(digits, sizeof digits).append(kSegmentSuffix);
    return name;
}

std::optional<std::uint64_t> segment_id_from_file_name(std::string_view name) {
    if (name.size() != kSegmentPrefix.size() + kSegmentIdDigits + kSegmentSuffix.size()) return std::nullopt;
    if (!name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) return std::nullopt;
    const std::string_view digits = name.substr(kSegmentPrefix.size(), kSegmentIdDigits);
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars must consume all twenty digits; a sign or other character stops it early, and a
    // value beyond 64 bits reports an error, so both are rejected.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

}  // namespace tervin::central
