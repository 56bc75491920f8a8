#include "central/journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <variant>

#include "central/journal_directory.h"
#include "central/test_seams.h"
#include "common/error.h"
#include "common/system_calls.h"

namespace tervin::central {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kLongestBackoff{1000};
// An entry this large is written in two parts around a test pause point,
// so a test can stop the daemon in the middle of an append.
constexpr std::size_t kSplitWriteSize = 512 * 1024;

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
    while (!bytes.empty()) {
        const ssize_t written = retry_on_eintr([&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)); });
        if (written < 0) return false;
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        at += static_cast<std::uint64_t>(written);
    }
    return true;
}

}  // namespace

JournalWriter::JournalWriter(JournalSettings settings, JournalState &state)
    : settings_(std::move(settings)), state_(state) {}

JournalWriter::~JournalWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> JournalWriter::open_directory() {
    auto listed = list_segments(settings_.dir);
    if (auto *error = std::get_if<std::string>(&listed)) return *error;
    auto &segments = std::get<std::vector<SegmentFile>>(listed);
    if (!segments.empty()) {
        SegmentFile &newest = segments.back();
        auto cut = cut_torn_tail(newest);
        if (auto *error = std::get_if<std::string>(&cut)) return *error;
        if (const auto bytes = std::get<std::uint64_t>(cut); bytes > 0) {
            log_line("cut a torn entry of " + std::to_string(bytes) + " bytes from the end of " + newest.path);
            newest.size -= bytes;
        }
        next_id_ = newest.id + 1;
        state_.set_open_floor(*next_id_);
    }
    std::uint64_t used = 0;
    for (const auto &segment : segments) used += segment.size;
    state_.add_used(static_cast<std::int64_t>(used));
    return std::nullopt;
}

bool JournalWriter::append(const JournalEntry &entry) {
    buffer_.clear();
    append_encoded_entry(buffer_, entry);
    while (!state_.stopping()) {
        if (!ensure_room(buffer_.size())) continue;
        if (!write_entry_once()) continue;
        end_ += buffer_.size();
        state_.add_used(static_cast<std::int64_t>(buffer_.size()));
        state_.publish_end(open_id_, end_);
        if (backoff_.count() > 0) log_line("journal appends resumed");
        backoff_ = std::chrono::milliseconds{0};
        state_.appended.fetch_add(1, std::memory_order_relaxed);
        state_.waiting_since_ns.store(0, std::memory_order_relaxed);
        trouble_log_.reset();
        return true;
    }
    return false;
}

// Opens a segment when none is, moves on to the next one when the entry
// would take the open one past its size, and waits while the journal is at
// its limit. False: it waited or failed, and the caller tries again.
bool JournalWriter::ensure_room(std::size_t size) {
    if (fd_ < 0 && !open_next_segment()) return false;
    const bool holds_entries = end_ > kSegmentHeaderSize;
    if (holds_entries && end_ + size > settings_.segment_bytes) {
        close_segment();
        return false;
    }
    if (state_.used() + size > settings_.max_bytes) {
        // Closed, the segment can be deleted once loaded; left open, it
        // would hold its space for ever.
        if (holds_entries) close_segment();
        back_off("journal " + settings_.dir + " is at its limit of " + std::to_string(settings_.max_bytes) +
                 " bytes: waiting for the loader to free space");
        return false;
    }
    return true;
}

bool JournalWriter::open_next_segment() {
    if (!next_id_) {
        // An empty directory: only the database knows which ids were used.
        const auto highest = state_.wait_database_highest(std::chrono::milliseconds(1000));
        if (!highest) {
            back_off("journal " + settings_.dir + " is empty: waiting for the database to tell the highest segment id");
            return false;
        }
        next_id_ = *highest + 1;
    }
    const std::uint64_t id = *next_id_;
    state_.set_open_floor(id);  // before the file exists, so the loader never takes it for closed
    const std::string path = settings_.dir + "/" + segment_file_name(id);
    const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        const int errnum = errno;
        if (errnum == EEXIST) next_id_ = id + 1;  // left by something else: never reuse an id
        back_off("cannot create journal segment " + path + ": " + os_error_text(OsError{errnum}));
        return false;
    }
    const std::string header = encode_segment_header(id);
    if (!pwrite_all(fd, header, 0) || (settings_.sync && ::fdatasync(fd) != 0)) {
        const int errnum = errno;
        ::close(fd);
        ::unlink(path.c_str());
        back_off("cannot write journal segment " + path + ": " + os_error_text(OsError{errnum}));
        return false;
    }
    fd_ = fd;
    open_id_ = id;
    end_ = header.size();
    next_id_ = id + 1;
    state_.add_used(static_cast<std::int64_t>(header.size()));
    state_.publish_end(open_id_, end_);
    return true;
}

// One try at writing the entry after the last whole one. A failed try
// leaves no fragment: the file is cut back to the last whole entry, and
// the next try writes at the same place anyway.
bool JournalWriter::write_entry_once() {
    const std::string_view bytes = buffer_;
    bool written = false;
    if (seam_fail_append()) {
        // Part of the entry reaches the file, as on a disk that fills up.
        (void)pwrite_all(fd_, bytes.substr(0, std::min<std::size_t>(bytes.size() / 2, 4096)), end_);
        errno = ENOSPC;
    } else if (bytes.size() >= kSplitWriteSize) {
        const std::size_t half = bytes.size() / 2;
        written = pwrite_all(fd_, bytes.substr(0, half), end_);
        if (written) seam_pause("append_mid_entry");
        written = written && pwrite_all(fd_, bytes.substr(half), end_ + half);
    } else {
        written = pwrite_all(fd_, bytes, end_);
    }
    if (written && settings_.sync && ::fdatasync(fd_) == 0) return true;
    if (written && !settings_.sync) return true;
    const int errnum = errno;
    (void)::ftruncate(fd_, static_cast<off_t>(end_));
    back_off("journal append of " + std::to_string(bytes.size()) + " bytes to segment " + std::to_string(open_id_) +
             " failed: " + os_error_text(OsError{errnum}));
    return false;
}

void JournalWriter::close_segment() {
    // The file ends exactly after its last whole entry before anyone may
    // take it for closed.
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0 || (settings_.sync && ::fdatasync(fd_) != 0)) {
        back_off("cannot close journal segment " + std::to_string(open_id_) + ": " + os_error_text(OsError{errno}));
        return;
    }
    ::close(fd_);
    fd_ = -1;
}

void JournalWriter::back_off(const std::string &what) {
    trouble_log_.log(what);
    if (state_.waiting_since_ns.load(std::memory_order_relaxed) == 0)
        state_.waiting_since_ns.store(wall_clock_ns(), std::memory_order_relaxed);
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kLongestBackoff);
    state_.wait_for_space(backoff_);
}

}  // namespace tervin::central
