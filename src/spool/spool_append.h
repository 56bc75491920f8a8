// Appending one record to a spool file, in one write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "json/json_value.h"
#include "spool/spool_timestamp.h"

namespace tervin {

enum class AppendFailureKind : std::uint8_t { OpenFailed, RecordWriteFailed, NewlineWriteFailed };
struct AppendFailure {
    AppendFailureKind kind;
    OsError error;
};

// Appends one record {"event":<event>,"ts":"<clock's time>"} and "\n" to
// `path` (relative to the directory `dir_fd`, or to the working directory
// for AT_FDCWD), creating the file (not the directory), in a single write.
// A symbolic link at `path` is not followed (the open fails with ELOOP).
// The clock is read after the open: the time is when the record is written.
//
// The record always starts on a line of its own. Unless the calling
// thread's previous record went whole into this same file, the file's last
// byte is looked at, and when it is not "\n" the record is preceded by
// "\n": torn bytes (of a failed write, a dead thread with the same id, an
// earlier process with the same pid and tid) then stand alone as one bad
// line. The failure kind says how far the write got: RecordWriteFailed
// while bytes before the final newline were unwritten (a leading "\n"
// included), NewlineWriteFailed when only the newline was missing.
std::optional<AppendFailure> append_spool_record(int dir_fd, const std::string &path, JsonView event,
                                                 SpoolClock clock = system_clock_now);

}  // namespace tervin
