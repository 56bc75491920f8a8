// Per-thread spool files: each thread writes to its current generation's
// file and moves on to the next generation once that file holds 1 MiB.
#pragma once

#include <cstdint>
#include <string>

#include "spool/spool_paths.h"

namespace tervin {

inline constexpr std::uint64_t SPOOL_FILE_ROLLOVER = 1'048'576;

// What the metadata read of the thread's current file showed.
enum class CurrentFileState : std::uint8_t {
    Seen,    // it exists (so the spool directory does)
    Unseen,  // it could not be read: not there yet, or the directory is missing
};

// Sets `path` to the name of the calling thread's current spool file as
// reached from dir.at() (SpoolDir::file_name: spool_file_path under HOME,
// the bare name below /tmp). When the file of the thread's GENERATION has
// reached SPOOL_FILE_ROLLOVER, advances GENERATION, runs rotate_event_spool
// on `dir` and names the next generation's file, which is used as it is,
// whatever its length. A directory not reached (below /tmp) is Unseen.
CurrentFileState current_spool_path(const SpoolDir &dir, std::uint32_t pid, std::int32_t tid,
                                    std::string &path);

#ifdef TERVIN_TEST_SEAMS
// Only in the unit tests' build of the library; the exported_symbols test
// checks that nothing of namespace test_only reaches libtervin.so.
namespace test_only {
// The calling thread's GENERATION: 0 on every new thread, never decreasing.
std::uint32_t current_generation();
}  // namespace test_only
#endif

}  // namespace tervin
