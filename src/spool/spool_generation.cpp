#include "spool/spool_generation.h"

#include <sys/stat.h>

#include "spool/spool_paths.h"
#include "spool/spool_size_cap.h"

namespace tervin {
namespace {

// Needs no clean-up at thread exit. A forked child's thread keeps its
// parent's value; its files differ anyway, by their process id.
thread_local std::uint32_t GENERATION = 0;

}  // namespace

CurrentFileState current_spool_path(const SpoolDir &dir, std::uint32_t pid, std::int32_t tid,
                                    std::string &path) {
    const std::uint32_t generation = GENERATION;
    dir.file_name(path, pid, tid, generation);
    // Under HOME this follows a link at the name: only the length counts
    // here, and the open that comes next refuses a link.
    struct stat info {};
    if (!dir.stat_file(path, info)) return CurrentFileState::Unseen;
    // One check per event: the record that takes a file past 1 MiB still
    // goes into it, and the next generation's file is not looked at.
    if (static_cast<std::uint64_t>(info.st_size) >= SPOOL_FILE_ROLLOVER) {
        GENERATION = generation + 1;
        rotate_event_spool(dir);
        dir.file_name(path, pid, tid, generation + 1);
    }
    return CurrentFileState::Seen;
}

#ifdef TERVIN_TEST_SEAMS
std::uint32_t test_only::current_generation() { return GENERATION; }
#endif

}  // namespace tervin
