#include "spool/spool_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/integer_text.h"
#include "common/utf8.h"

namespace tervin {
namespace {

constexpr std::string_view kSpoolBelowHome = "/.vellomar/event-spool";
constexpr std::string_view kFallbackHome = "/tmp";
constexpr mode_t kSpoolDirMode = 0777;  // narrowed by the process umask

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

}  // namespace

void append_spool_dir(std::string &out) {
    // The environment is read at every call: nothing about the spool's
    // place is cached, so a host that changes HOME moves later records.
    const char *home = std::getenv("HOME");
    std::string_view home_dir = home != nullptr ? std::string_view(home) : kFallbackHome;
    if (!is_valid_utf8(home_dir)) home_dir = kFallbackHome;
    out += home_dir;
    out += kSpoolBelowHome;
}

std::string spool_dir() {
    std::string dir;
    append_spool_dir(dir);
    return dir;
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

void append_spool_file_path(std::string &out, std::string_view dir, std::uint32_t pid,
                            std::int32_t tid, std::uint32_t generation) {
    // The name is put together on the stack, then joined to the directory.
    constexpr std::string_view kPrefix = "/python-";
    constexpr std::string_view kExtension = ".ndjson";
    char name[kPrefix.size() + 3 * kLongestIntegerText + 2 + kExtension.size()];
    char *p = std::copy(kPrefix.begin(), kPrefix.end(), name);
    p = write_unsigned(p, pid);
    *p++ = '-';
    p = write_signed(p, tid);
    *p++ = '.';
    p = write_unsigned(p, generation);
    p = std::copy(kExtension.begin(), kExtension.end(), p);
    const auto name_length = static_cast<std::size_t>(p - name);
    out.reserve(out.size() + dir.size() + name_length);
    out += dir;
    out.append(name, name_length);
}

std::string spool_file_path(std::string_view dir, std::uint32_t pid, std::int32_t tid,
                            std::uint32_t generation) {
    std::string path;
    append_spool_file_path(path, dir, pid, tid, generation);
    return path;
}

}  // namespace tervin
