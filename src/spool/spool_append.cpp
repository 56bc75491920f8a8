// The record and its newline are composed in a buffer that the thread
// reuses and reach the file in one write: the file is opened and closed per
// record (no descriptor is kept between calls), and with a single write a
// reader that takes whole lines never sees part of a record.
#include "spool/spool_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/per_thread.h"
#include "common/system_calls.h"
#include "json/json_writer.h"

namespace tervin {
namespace {

// A buffer grown past this by a large event is released after its call, so
// one big event does not pin memory for the rest of the thread's life.
constexpr std::size_t kRecordBufferKeep = 1u << 20;

// O_NOFOLLOW: a link planted at our file's name (the /tmp fallback is
// shared) must not redirect the record. O_NONBLOCK: a FIFO planted there
// fails the open with ENXIO instead of blocking the host's thread until
// someone reads; on a regular file the flag changes nothing.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr mode_t kSpoolFileMode = 0666;  // narrowed by the process umask

// The bytes of a record: grown to the largest record the thread has
// written (up to kRecordBufferKeep), never cleared, as a record overwrites
// what it needs.
class RecordBuffer {
public:
    char *room(std::size_t size) {
        if (size > capacity_) {
            bytes_ = std::make_unique_for_overwrite<char[]>(size);
            capacity_ = size;
        }
        return bytes_.get();
    }
    void release_above(std::size_t keep) {
        if (capacity_ <= keep) return;
        bytes_.reset();
        capacity_ = 0;
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
};

struct AppendState {
    RecordBuffer record;
    // The file in which this thread's last record ended with its newline.
    // Only this thread appends to its files, so while the path stays the
    // same the file still ends in a newline (or was deleted, which leaves it
    // empty) and its last byte need not be looked at again.
    std::string clean_path;
};
PER_THREAD_STATE_BEGIN
thread_local AppendState tls_append_state;
PER_THREAD_STATE_END

constexpr std::string_view kRecordStart = "{\"event\":";
constexpr std::string_view kTimestampStart = ",\"ts\":\"";
constexpr std::string_view kRecordEnd = "\"}\n";

char *put(char *p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// True when the file open as `append_fd` holds bytes and the last one is not
// a newline, or when that cannot be told: an empty line harms no line
// reader, a record glued to torn bytes does. The append descriptor is
// write-only, so the byte is read through a descriptor of its own, opened
// from the same directory.
bool ends_in_torn_line(int append_fd, int dir_fd, const std::string &path) {
    struct stat info {};
    if (::fstat(append_fd, &info) != 0) return true;
    if (info.st_size == 0) return false;
    const int fd = openat_retrying(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    char last = 0;
    const ssize_t count = pread_retrying(fd, &last, 1, info.st_size - 1);
    ::close(fd);
    return count != 1 || last != '\n';
}

// Writes all of `bytes`, continuing after a partial write and repeating an
// interrupted one. A failure is RecordWriteFailed while more than the final
// newline was still unwritten.
std::optional<AppendFailure> write_record(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = write_retrying(fd, bytes.data(), bytes.size());
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        const OsError error{count == 0 ? 0 : errno};  // 0: "failed to write whole buffer"
        const bool only_newline_left = bytes.size() == 1;
        return AppendFailure{only_newline_left ? AppendFailureKind::NewlineWriteFailed
                                               : AppendFailureKind::RecordWriteFailed,
                             error};
    }
    return std::nullopt;
}

}  // namespace

std::optional<AppendFailure> append_spool_record(int dir_fd, const std::string &path, JsonView event,
                                                 SpoolClock clock) {
    AppendState &state = tls_append_state;
    // The line break that goes first only when the file ends in a torn line.
    const std::size_t room = 1 + kRecordStart.size() + json_text_room(event) + kTimestampStart.size() +
                             kLongestSpoolTimestamp + kRecordEnd.size();
    char *const record = state.record.room(room);
    record[0] = '\n';
    char *p = put(record + 1, kRecordStart);
    p = write_json(p, event);
    p = put(p, kTimestampStart);

    const int fd = openat_retrying(dir_fd, path.c_str(), kAppendFlags, kSpoolFileMode);
    if (fd < 0) return AppendFailure{AppendFailureKind::OpenFailed, OsError{errno}};

    const bool known_clean = state.clean_path == path;
    const bool needs_line_break = !known_clean && ends_in_torn_line(fd, dir_fd, path);
    p = write_spool_timestamp(p, clock());  // after the open: the time the record is written
    p = put(p, kRecordEnd);
    std::string_view bytes(record, static_cast<std::size_t>(p - record));
    if (!needs_line_break) bytes.remove_prefix(1);

    std::optional<AppendFailure> failure = write_record(fd, bytes);
    ::close(fd);

    if (failure)
        state.clean_path.clear();
    else if (!known_clean)
        state.clean_path.assign(path);
    state.record.release_above(kRecordBufferKeep);
    return failure;
}

}  // namespace tervin
