/*
 * Finds a journal directory's segment files and repairs a segment whose last append was cut short.
 * list_segments keeps names that parse as segment ids, sizes them with stat and sorts them by id;
 * cut_torn_tail reads a segment whole, checks its header, walks its entries with decode_entry to
 * the end of the last whole one and truncates anything after it.
 */
#include "central/journal_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "central/journal_format.h"
#include "common/error.h"
#include "common/system_calls.h"

namespace tervin::central {
namespace {

// Gives "what: " followed by the system's text for errnum.
std::string failure(const std::string &what, int errnum) { return what + ": " + os_error_text(OsError{errnum}); }

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

// Reads the whole file; segments are bounded in size.
bool read_file(int fd, std::uint64_t size, std::string &bytes) {
    // Exactly size bytes, the size stat gave when the segment was listed; a read returning 0
    // before that counts as failure.
    bytes.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread_retrying(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Entries start right after the segment header; the walk stops at the first entry that is not
// Whole, so a Damaged entry and everything behind it count as tail. Example: a 1000-byte segment
// with whole entries up to byte 950 gives 950.
std::uint64_t end_of_whole_entries(std::string_view bytes) {
    std::size_t at = kSegmentHeaderSize;
    while (at < bytes.size()) {
        const DecodedEntry decoded = decode_entry(bytes.substr(at));
        if (decoded.status != DecodeStatus::Whole) break;
        at += decoded.size;
    }
    return at;
}

}  // namespace

std::variant<std::vector<SegmentFile>, std::string> list_segments(const std::string &dir) {
    const std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    // errno still holds opendir's error, as nothing runs in between.
    if (!handle) return failure("journal directory " + dir, errno);
    std::vector<SegmentFile> segments;
    while (const dirent *item = ::readdir(handle.get())) {
        const auto id = segment_id_from_file_name(item->d_name);
        if (!id) continue;
        SegmentFile segment{*id, dir + "/" + item->d_name, 0};
        struct stat status {};
        if (::stat(segment.path.c_str(), &status) != 0) {
            if (errno == ENOENT) continue;  // deleted while we listed
            return failure(segment.path, errno);
        }
        segment.size = static_cast<std::uint64_t>(status.st_size);
        segments.push_back(std::move(segment));
    }
    // readdir returns names in no set order, hence the sort.
    std::sort(segments.begin(), segments.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    return segments;
}

std::variant<std::uint64_t, std::string> cut_torn_tail(const SegmentFile &segment) {
    const int fd = open_retrying(segment.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return failure(segment.path, errno);
    std::string bytes;
    if (!read_file(fd, segment.size, bytes)) {
        // errno is saved before close, which may change it.
        const int errnum = errno;
        ::close(fd);
        return failure(segment.path, errnum);
    }
    if (!decode_segment_header(bytes)) {
        ::close(fd);
        return segment.path + ": not a journal segment (bad header)";
    }
    const std::uint64_t end = end_of_whole_entries(bytes);
    // Truncates only when bytes lie past the last whole entry; a segment that ends cleanly is left
    // as it is and 0 is returned.
    if (end < segment.size && ::ftruncate(fd, static_cast<off_t>(end)) != 0) {
        const int errnum = errno;
        ::close(fd);
        return failure(segment.path, errnum);
    }
    ::close(fd);
    return segment.size - end;
}

}  // namespace tervin::central
