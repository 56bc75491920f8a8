// The record's timestamp: UTC, RFC 3339, a fraction of 0, 3, 6 or 9 digits.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace tervin {

// Where a record's time comes from. Tests pass a fixed clock, so that whole
// record lines can be compared; everything else uses the system's.
using SpoolClock = struct timespec (*)();

// The system's real-time clock.
struct timespec system_clock_now();

// The most bytes a timestamp takes: a year of up to 12 digits and its
// sign (a 64-bit second count reaches the year 292277026596), the rest,
// nine fraction digits and the offset.
inline constexpr std::size_t kLongestSpoolTimestamp = 1 + 12 + 15 + 10 + 6;

// Writes `now` as YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00 at
// `p`, at most kLongestSpoolTimestamp bytes, and returns the end.
char *write_spool_timestamp(char *p, const struct timespec &now);
void append_spool_timestamp(std::string &out, const struct timespec &now);

}  // namespace tervin
