#include "spool/spool_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/integer_text.h"
#include "common/system_calls.h"
#include "common/utf8.h"

namespace tervin {
namespace {

constexpr std::string_view kSpoolBelowHome = "/.vellomar/event-spool";
constexpr std::string_view kFallbackHome = "/tmp";
constexpr mode_t kSpoolDirMode = 0777;  // narrowed by the process umask
// Below /tmp: the two levels of the spool, the first named from "/".
constexpr const char *kTmpSpoolParent = "/tmp/.vellomar";
constexpr const char *kTmpSpoolLeaf = "event-spool";
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

bool is_directory(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The path without its last component ("a//b/" -> "a", "/a" -> "/",
// "a" -> ""), or the path itself when it has no parent ("/").
std::string parent_of(const std::string &path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;  // "/" or "//": the root
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return {};
    end = path.find_last_not_of('/', slash);
    if (end == std::string::npos) return "/";
    return path.substr(0, end + 1);
}

// HOME's value when it is set and UTF-8; nothing when the spool falls back
// to /tmp.
std::optional<std::string_view> usable_home() {
    // The environment is read at every call: nothing about the spool's
    // place is cached, so a host that changes HOME moves later records.
    const char *home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return std::nullopt;
    return std::string_view(home);
}

// Opens the directory `name` below `parent` (creating it first with 0700
// when `create`) and checks it: not a link, a directory, owned by `owner`;
// group or other write bits are taken away. On success `fd` holds it.
std::optional<OsError> open_private_level(int parent, const char *name, bool create, uid_t owner, int &fd) {
    if (create && ::mkdirat(parent, name, kPrivateDirMode) != 0 && errno != EEXIST) return OsError{errno};
    fd = openat_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link or something other than a directory at the name.
        const int error = errno;
        return OsError{error == ELOOP || error == ENOTDIR ? EACCES : error};
    }
    struct stat info {};
    const bool ours = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner;
    if (ours && ((info.st_mode & kWritableByOthers) == 0 || ::fchmod(fd, kPrivateDirMode) == 0))
        return std::nullopt;
    ::close(fd);
    fd = -1;
    return OsError{EACCES};
}

// Both levels below /tmp; on success `fd` holds event-spool.
std::optional<OsError> open_tmp_spool(bool create, int &fd) {
    const uid_t owner = ::geteuid();
    int parent = -1;
    if (std::optional<OsError> error = open_private_level(AT_FDCWD, kTmpSpoolParent, create, owner, parent))
        return error;
    std::optional<OsError> error = open_private_level(parent, kTmpSpoolLeaf, create, owner, fd);
    ::close(parent);
    return error;
}

}  // namespace

SpoolHome spool_dir(std::string &out) {
    out.clear();
    const std::optional<std::string_view> home = usable_home();
    out += home.value_or(kFallbackHome);
    out += kSpoolBelowHome;
    return home ? SpoolHome::FromHome : SpoolHome::Tmp;
}

std::string spool_dir() {
    std::string text;
    (void)spool_dir(text);
    return text;
}

std::optional<OsError> create_spool_dir(const std::string &dir) {
    if (dir.empty()) return std::nullopt;
    if (::mkdir(dir.c_str(), kSpoolDirMode) == 0) return std::nullopt;
    int error = errno;
    if (error == ENOENT) {
        const std::string parent = parent_of(dir);
        if (parent != dir) {
            if (std::optional<OsError> parent_error = create_spool_dir(parent)) return parent_error;
        }
        if (::mkdir(dir.c_str(), kSpoolDirMode) == 0) return std::nullopt;
        error = errno;
    }
    // Whoever created it (an earlier call, another thread or process), a
    // directory in place is all that is asked for.
    if (is_directory(dir)) return std::nullopt;
    return OsError{error};
}

void append_spool_file_name(std::string &out, std::uint32_t pid, std::int32_t tid,
                            std::uint32_t generation) {
    // The name is put together on the stack, then appended in one piece.
    constexpr std::string_view kPrefix = "python-";
    constexpr std::string_view kExtension = ".ndjson";
    char name[kPrefix.size() + 3 * kLongestIntegerText + 2 + kExtension.size()];
    char *p = std::copy(kPrefix.begin(), kPrefix.end(), name);
    p = write_unsigned(p, pid);
    *p++ = '-';
    p = write_signed(p, tid);
    *p++ = '.';
    p = write_unsigned(p, generation);
    p = std::copy(kExtension.begin(), kExtension.end(), p);
    out.append(name, static_cast<std::size_t>(p - name));
}

void spool_file_path(std::string &out, std::string_view dir, std::uint32_t pid, std::int32_t tid,
                     std::uint32_t generation) {
    out.clear();
    out += dir;
    out += '/';
    append_spool_file_name(out, pid, tid, generation);
}

std::string spool_file_path(std::string_view dir, std::uint32_t pid, std::int32_t tid,
                            std::uint32_t generation) {
    std::string path;
    spool_file_path(path, dir, pid, tid, generation);
    return path;
}

// Flattened, here and in file_name, so that spool_dir and spool_file_path
// are inlined: every event passes through both, and a call to each would
// add instructions to every event.
[[gnu::flatten]] SpoolDir::SpoolDir(std::string &path_text)
    : path_(path_text), below_tmp_(spool_dir(path_text) == SpoolHome::Tmp) {}

SpoolDir::~SpoolDir() { close_descriptor(); }

void SpoolDir::close_descriptor() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SpoolDir::reach_existing() {
    if (!below_tmp_) return;
    close_descriptor();
    (void)open_tmp_spool(false, fd_);
}

std::optional<OsError> SpoolDir::create() {
    if (!below_tmp_) return create_spool_dir(path_);
    close_descriptor();
    return open_tmp_spool(true, fd_);
}

[[gnu::flatten]] void SpoolDir::file_name(std::string &out, std::uint32_t pid, std::int32_t tid,
                                          std::uint32_t generation) const {
    if (below_tmp_) {
        out.clear();
        append_spool_file_name(out, pid, tid, generation);
    } else {
        spool_file_path(out, path_, pid, tid, generation);
    }
}

bool SpoolDir::stat_file(const std::string &name, struct stat &info) const {
    if (below_tmp_ && fd_ < 0) return false;
    return ::fstatat(at(), name.c_str(), &info, below_tmp_ ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

}  // namespace tervin
