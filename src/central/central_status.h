// What an operator reads to tell a central that keeps up from one that
// falls behind or has stopped acknowledging: per journal segment the
// loaded position against its size, the journal's use against its limit,
// received and loaded rows per second over the last minute, what the
// loader did with the rows, and how long the oldest unloaded record has
// waited. The daemon writes it to "<journal_dir>/status" every second and
// logs it as one line every status_interval_s; `tervin-central status`
// prints the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "central/central_config.h"
#include "central/coordinator_link.h"
#include "central/journal_state.h"
#include "central/loader.h"

namespace tervin::central {

inline constexpr char kStatusFileName[] = "status";

struct SegmentStatus {
    std::uint64_t id = 0;
    std::uint64_t loaded = 0;  // committed position
    std::uint64_t end = 0;     // bytes of whole entries
    bool open = false;
};

struct CentralStatus {
    std::int64_t at_ns = 0;
    std::vector<SegmentStatus> segments;
    std::uint64_t journal_used = 0;
    std::uint64_t journal_limit = 0;
    double received_per_s = 0;
    double loaded_per_s = 0;
    LoaderProgress loader;  // every loader's together
    std::vector<LoaderProgress> shards;  // each shard's loader; empty for a single database
    std::optional<CoordinatorStatus> coordinator;
    std::optional<std::int64_t> oldest_unloaded_ns;  // its receive time
    std::int64_t waiting_since_ns = 0;
    std::string verdict;  // "keeping up", "falling behind", "stopped acknowledging"
    std::string reason;
};

// Received and loaded counts over the last minute.
class RateWindow {
public:
    void add(std::chrono::steady_clock::time_point at, std::uint64_t received, std::uint64_t loaded);
    double received_per_s() const;
    double loaded_per_s() const;

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t received;
        std::uint64_t loaded;
    };
    double rate(std::uint64_t Sample::*count) const;
    std::deque<Sample> samples_;
};

// The loaders' progress as one: a segment is loaded up to where the
// slowest loader is; connected when all are.
LoaderProgress combined_progress(const std::vector<LoaderProgress> &loaders);

CentralStatus collect_status(const CentralConfig &config, const JournalState &state,
                             const std::vector<LoaderProgress> &loaders,
                             const std::optional<CoordinatorStatus> &coordinator, const RateWindow &rates);
std::string status_line(const CentralStatus &status);
std::string status_report(const CentralStatus &status, const std::string &central_name);

// Replaces the status file (a rename, so a reader never sees half of it).
void write_status_file(const std::string &journal_dir, const std::string &report);

// `tervin-central status`: prints the status file; exit status 0 when the
// central keeps up, 1 when it falls behind, 3 when it stopped acknowledging
// or is not running.
int print_status(const CentralConfig &config);

}  // namespace tervin::central
