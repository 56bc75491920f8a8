// src/central: tervin-central, the daemon that receives spool records over
// RELP, journals them and loads them into PostgreSQL. Never linked into
// libtervin.so; includes only src/common of ours.
//
// This header: the bytes of the journal. A journal is a directory of
// segment files "segment-<id>.journal"; a segment starts with a header that
// names its id and then holds entries back to back. Each entry is
// self-delimiting and checked, so a reader can tell a whole entry from the
// torn tail that a crash in the middle of an append leaves:
//
//   u32 payload length | u32 CRC-32C of the payload | payload
//   payload: u8 kind | i64 receive time (ns since the epoch) |
//            i64 byte offset in the spool file | u16 host length |
//            u32 file length | host | file | record
//
// Integers are little-endian. The record is the spool line exactly as it
// arrived, without its newline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervin::central {

inline constexpr std::size_t kSegmentHeaderSize = 32;
inline constexpr std::size_t kEntryHeaderSize = 8;
inline constexpr std::size_t kEntryFixedPayload = 1 + 8 + 8 + 2 + 4;
// No entry is larger; a length above it can only be damage.
inline constexpr std::size_t kMaxEntryPayload = 256u << 20;

enum class EntryKind : std::uint8_t {
    SpoolRecord = 0,    // host, file, offset and the spooled line
    UnparsedFrame = 1,  // a frame without the spool position: the whole frame as record
};

// Now, in the unit of an entry's receive time: ns since the epoch (UTC).
inline std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct JournalEntry {
    EntryKind kind = EntryKind::SpoolRecord;
    std::int64_t received_ns = 0;
    std::int64_t file_offset = -1;
    std::string_view host;
    std::string_view file;
    std::string_view record;
};

std::uint32_t crc32c(std::string_view bytes);
// The table-driven form, which crc32c() uses without SSE4.2.
std::uint32_t crc32c_portable(std::string_view bytes);

// Bytes the entry takes in a segment, headers included.
std::size_t encoded_size(const JournalEntry &entry);
void append_encoded_entry(std::string &out, const JournalEntry &entry);

enum class DecodeStatus { Whole, Incomplete, Damaged };
struct DecodedEntry {
    DecodeStatus status;
    JournalEntry entry;  // views into the decoded bytes; valid when Whole
    std::size_t size;    // bytes of the whole entry
};
// Decodes the entry at the start of `bytes`. Incomplete: `bytes` ends
// before the entry does. Damaged: the length is impossible or the checksum
// does not match.
DecodedEntry decode_entry(std::string_view bytes);

// The receive time of the entry that starts `bytes`, from its first
// kEntryPrefixWithTime bytes (not checked: for the status only).
inline constexpr std::size_t kEntryPrefixWithTime = kEntryHeaderSize + 1 + 8;
std::optional<std::int64_t> peek_received_ns(std::string_view bytes);

std::string encode_segment_header(std::uint64_t segment_id);
std::optional<std::uint64_t> decode_segment_header(std::string_view bytes);

std::string segment_file_name(std::uint64_t segment_id);
std::optional<std::uint64_t> segment_id_from_file_name(std::string_view name);

}  // namespace tervin::central
