// The rows the loader sends with COPY into its staging table, in COPY's
// text format: tab-separated fields, "\N" for NULL, one row per line.
//
//   seq | host | file | file_offset | received | line | raw
//
// PostgreSQL takes text only as valid UTF-8 without NUL bytes, and one
// such field aborts a whole COPY. A line (or host, or file) that is not
// valid text is therefore sent with every invalid sequence and NUL replaced
// by U+FFFD, and the line's exact bytes go along in `raw` (bytea); the
// database stores it in spool_rejected with SQLSTATE 22021.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "central/journal_format.h"

namespace tervin::central {

// Appends `text` escaped for COPY's text format: backslash, tab, newline
// and carriage return become \\, \t, \n and \r; every other byte stays.
void append_copy_text(std::string &out, std::string_view text);

// True when PostgreSQL takes `bytes` as text: valid UTF-8 without NUL.
bool is_database_text(std::string_view bytes);

// Appends one staging row for the entry; returns false when its line was
// not valid text (then `raw` carries its bytes).
bool append_stage_row(std::string &out, std::uint32_t seq, const JournalEntry &entry);

// "YYYY-MM-DD HH:MM:SS.ffffff+00" for nanoseconds since the epoch.
std::string timestamp_text(std::int64_t ns);

// The day of the record's "ts" as "YYYY-MM-DD", read from the end of a
// line the way the library writes records ({"event":...,"ts":"..."}); a
// hint for creating partitions ahead of the load, nothing when the line
// does not end that way. The database decides where a row belongs.
std::optional<std::string_view> record_day_hint(std::string_view line);

}  // namespace tervin::central
