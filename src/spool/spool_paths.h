// Where the spool lies, how its directory comes into being, and how its
// files are named.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tervin {

// Which home the spool directory lies below.
enum class SpoolHome : std::uint8_t {
    FromHome,  // HOME, set and UTF-8
    Tmp,       // /tmp, standing in for a HOME unset or not UTF-8
};

// $HOME (when set and UTF-8, else "/tmp") + "/.vellomar/event-spool" into
// `out` (cleared first, so that a buffer the caller keeps serves every
// event); says which home it took. Read anew at every call: a change of
// HOME moves later records.
SpoolHome spool_dir(std::string &out);
std::string spool_dir();

// Creates `dir` and its missing ancestors (mode 0777, umask applies).
// Success when it exists as a directory afterwards.
std::optional<OsError> create_spool_dir(const std::string &dir);

// python-<pid>-<tid>.<generation>.ndjson
void append_spool_file_name(std::string &out, std::uint32_t pid, std::int32_t tid,
                            std::uint32_t generation);

// <dir>/python-<pid>-<tid>.<generation>.ndjson into `out` (cleared first).
void spool_file_path(std::string &out, std::string_view dir, std::uint32_t pid, std::int32_t tid,
                     std::uint32_t generation);
std::string spool_file_path(std::string_view dir, std::uint32_t pid, std::int32_t tid,
                            std::uint32_t generation);

// The spool directory as one call reaches it.
//
// Under HOME (set and UTF-8) the directory is the user's own and is reached
// by its path text, as given: files are named by their full path from the
// working directory (AT_FDCWD), exactly as the text reads.
//
// Without a usable HOME the spool lies below /tmp, where every local user
// may plant names. There it is reached only through a descriptor of a
// directory checked to be ours: each level, /tmp/.vellomar then
// event-spool, is created with mkdirat (mode 0700) relative to its parent,
// opened without following a link, and must be a directory owned by the
// effective user; one with group or other write bits (left by an earlier
// version under a loose umask) is narrowed to 0700 through the descriptor.
// Files are named relative to that descriptor, so no link below /tmp can
// redirect a write, a stat or a deletion. A failed check is EACCES, and
// nothing outside is touched. The descriptor is closed with the SpoolDir.
class SpoolDir {
public:
    // Works out the directory with spool_dir into `path_text`, a buffer the
    // caller keeps, so that an event allocates nothing. Opens nothing yet.
    explicit SpoolDir(std::string &path_text);
    ~SpoolDir();
    SpoolDir(const SpoolDir &) = delete;
    SpoolDir &operator=(const SpoolDir &) = delete;

    const std::string &path() const { return path_; }
    bool below_tmp() const { return below_tmp_; }

    // Below /tmp: opens and checks the directory when it exists, creating
    // nothing; one that is missing or fails a check stays unreached, and
    // create() then reports why. Under HOME: nothing to do.
    void reach_existing();

    // Creates what is missing. Under HOME: create_spool_dir on the path.
    // Below /tmp: each level created and checked as described above, after
    // which files are named from the new descriptor.
    std::optional<OsError> create();

    // What files are named relative to: AT_FDCWD under HOME; below /tmp the
    // checked descriptor, or -1 while the directory is not reached, so that
    // every call through it fails (EBADF).
    int at() const { return below_tmp_ ? fd_ : AT_FDCWD; }

    // The name of the spool file (pid, tid, generation) as reached from
    // at(), into `out` (cleared first): its spool_file_path under HOME, its
    // bare name below /tmp.
    void file_name(std::string &out, std::uint32_t pid, std::int32_t tid,
                   std::uint32_t generation) const;

    // The metadata of the file named `name` (from file_name); false
    // when it cannot be read or the directory is not reached. Under HOME a
    // link at the name is followed, below /tmp it is not.
    bool stat_file(const std::string &name, struct stat &info) const;

private:
    void close_descriptor();

    std::string &path_;
    bool below_tmp_;
    int fd_ = -1;
};

}  // namespace tervin
