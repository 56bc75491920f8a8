// The rows the loader sends with COPY into its staging table, in COPY's
// text format: tab-separated fields, "\N" for NULL, one row per line.
//
//   seq | host | file | file_offset | received | line | raw | ts_hint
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
// `bytes` as the database stores them: as they are when they are text,
// otherwise with every invalid sequence and NUL as U+FFFD.
std::string database_text(std::string_view bytes);

// Appends one staging row for the entry; returns false when its line was
// not valid text (then `raw` carries its bytes).
bool append_stage_row(std::string &out, std::uint32_t seq, const JournalEntry &entry);

// "YYYY-MM-DD HH:MM:SS.ffffff+00" for nanoseconds since the epoch.
std::string timestamp_text(std::int64_t ns);

// The record's "ts" read from the end of its line, where the library
// writes it ({"event":...,"ts":"..."}), when it is a valid spool timestamp:
// YYYY-MM-DDTHH:MM:SS, a fraction of 0, 3, 6 or 9 digits, "+00:00", on a
// day that exists (the rule of spool_ts() in schema.sql). Nothing
// otherwise. It spares the database that check for almost every row (it
// still compares the hint with the parsed record's "ts"), and its day names
// the partitions to create before a batch is loaded.
std::optional<std::string_view> record_ts_hint(std::string_view line);
bool is_valid_spool_stamp(std::string_view stamp);

}  // namespace tervin::central
