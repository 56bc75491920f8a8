/*
 * Builds the central's health report and reads it back for the status command. collect_status
 * fills one CentralStatus from the journal state, the per-loader progress, the coordinator link
 * and a RateWindow, and combined_progress lets the slowest loader decide each segment. judge()
 * then gives the verdict. status_line renders the status as one log line, and status_report
 * renders it as a multi-line report that write_status_file swaps in through a .new file and a
 * rename. print_status prints that file and turns its age and its state line into an exit status:
 * 0 keeping up, 1 falling behind, 3 stopped acknowledging or not running.
 */
#include "central/central_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <variant>

#include "central/journal_directory.h"
#include "central/journal_format.h"
#include "central/stage_rows.h"
#include "common/regular_file.h"
#include "common/system_calls.h"

namespace tervin::central {
namespace {

constexpr auto kRateWindow = std::chrono::seconds(60);
// A status file older than this is from a central that is not running, or
// hangs: it writes one every second.
constexpr std::int64_t kStaleStatusNs = 5'000'000'000;

// Formats into a 512-byte buffer: longer output is cut to 511 characters, and a negative snprintf
// result gives an empty string.
std::string format(const char *pattern, auto... values) {
    char text[512];
    const int length = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, static_cast<std::size_t>(std::max(0, std::min<int>(length, sizeof text - 1))));
}

// E.g. a difference of 2,500,000,000 ns gives "2.5 s".
std::string seconds_since(std::int64_t then_ns, std::int64_t now) {
    return format("%.1f s", static_cast<double>(now - then_ns) / 1e9);
}

// Reads the entry prefix at `position` in a segment file to learn when that entry was received. An
// unopenable file or a short read gives nothing.
std::optional<std::int64_t> received_at(const std::string &path, std::uint64_t position) {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char bytes[kEntryPrefixWithTime];
    const ssize_t got = pread_retrying(fd, bytes, sizeof bytes, static_cast<off_t>(position));
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
    return peek_received_ns(std::string_view(bytes, sizeof bytes));
}

// If the directory cannot be listed, segments stays empty and oldest_unloaded_ns stays unset.
void add_segments(CentralStatus &status, const CentralConfig &config, const JournalState &state) {
    auto listed = list_segments(config.journal.dir);
    if (!std::holds_alternative<std::vector<SegmentFile>>(listed)) return;
    const std::uint64_t open_floor = state.open_floor();
    const auto published = state.published();
    for (const SegmentFile &file : std::get<std::vector<SegmentFile>>(listed)) {
        SegmentStatus segment;
        segment.id = file.id;
        segment.open = file.id >= open_floor;
        segment.end = file.size;
        // The file size of an open segment is not used. The published end counts when it belongs
        // to this segment; otherwise only the header counts as written.
        if (segment.open) segment.end = published && published->segment_id == file.id ? published->end : kSegmentHeaderSize;
        const auto found = status.loader.committed.find(file.id);
        // A segment in which no loader has committed counts as loaded up to its header only.
        segment.loaded = found != status.loader.committed.end() ? found->second : kSegmentHeaderSize;
        // Only the first segment found with unloaded bytes is read, and its first unloaded entry
        // gives oldest_unloaded_ns.
        if (segment.loaded < segment.end && !status.oldest_unloaded_ns)
            status.oldest_unloaded_ns = received_at(file.path, segment.loaded);
        status.segments.push_back(segment);
    }
}

// The checks run in order of severity: stopped acknowledging, then falling behind, otherwise
// keeping up.
void judge(CentralStatus &status, const CentralConfig &config) {
    const std::int64_t now = status.at_ns;
    // A journal that has been waiting for at least one second counts as stopped, whatever else
    // holds.
    if (status.waiting_since_ns != 0 && now - status.waiting_since_ns >= 1'000'000'000) {
        status.verdict = "stopped acknowledging";
        status.reason = "the journal takes no record (full, failing, or waiting for the database) since " +
                        seconds_since(status.waiting_since_ns, now);
        return;
    }
    // The allowed wait is ten batch ages but at least five seconds: batch_age_ms 200 gives 2 s, so
    // 5 s applies, while 1000 ms gives 10 s.
    const std::int64_t allowed_ns =
        std::max<std::int64_t>(5'000'000'000, 10 * static_cast<std::int64_t>(config.batch_age_ms) * 1'000'000);
    const bool waits_long = status.oldest_unloaded_ns && now - *status.oldest_unloaded_ns > allowed_ns;
    // Any unloaded record with no connected loader counts as falling behind, however fresh it is.
    if (waits_long || (status.oldest_unloaded_ns && !status.loader.connected)) {
        status.verdict = "falling behind";
        status.reason = "the oldest unloaded record waits for " + seconds_since(*status.oldest_unloaded_ns, now);
        // In single-database mode shards is empty, and the combined flag stands for the one
        // database.
        if (status.shards.empty() && !status.loader.connected) status.reason += "; the database is not connected";
        for (const auto &shard : status.shards)
            if (!shard.connected) status.reason += "; shard " + shard.shard + " is not connected";
        return;
    }
    status.verdict = "keeping up";
    status.reason = status.oldest_unloaded_ns
                        ? "the oldest unloaded record waits for " + seconds_since(*status.oldest_unloaded_ns, now)
                        : "nothing waits to be loaded";
}

}  // namespace

// At least two samples are kept, and the oldest is dropped while it is more than a minute older
// than the newest, so rates span about the last minute.
void RateWindow::add(std::chrono::steady_clock::time_point at, std::uint64_t received, std::uint64_t loaded) {
    samples_.push_back({at, received, loaded});
    while (samples_.size() > 2 && at - samples_.front().at > kRateWindow) samples_.pop_front();
}

// Uses only the oldest and newest samples: received counts of 1000 and 7000 taken 60 s apart give
// 100 rows/s.
double RateWindow::rate(std::uint64_t Sample::*count) const {
    if (samples_.size() < 2) return 0;
    const auto seconds = std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
    if (seconds <= 0) return 0;
    return static_cast<double>(samples_.back().*count - samples_.front().*count) / seconds;
}

double RateWindow::received_per_s() const { return rate(&Sample::received); }
double RateWindow::loaded_per_s() const { return rate(&Sample::loaded); }

// For each segment the combined position is the minimum over loaders, with a loader that has not
// committed there counted as at the header. connected needs at least one loader and every loader
// connected, and the counts are summed.
LoaderProgress combined_progress(const std::vector<LoaderProgress> &loaders) {
    LoaderProgress all;
    all.connected = !loaders.empty();
    std::set<std::uint64_t> segments;
    for (const auto &loader : loaders)
        for (const auto &[segment, position] : loader.committed) segments.insert(segment);
    for (const std::uint64_t segment : segments) {
        std::uint64_t slowest = UINT64_MAX;
        for (const auto &loader : loaders) {
            const auto found = loader.committed.find(segment);
            slowest = std::min<std::uint64_t>(slowest, found != loader.committed.end() ? found->second : kSegmentHeaderSize);
        }
        all.committed[segment] = slowest;
    }
    for (const auto &loader : loaders) {
        all.connected = all.connected && loader.connected;
        all.rows += loader.rows;
        all.counts.stored += loader.counts.stored;
        all.counts.repeated += loader.counts.repeated;
        all.counts.rejected += loader.counts.rejected;
        all.counts.late += loader.counts.late;
    }
    return all;
}

CentralStatus collect_status(const CentralConfig &config, const JournalState &state,
                             const std::vector<LoaderProgress> &loaders,
                             const std::optional<CoordinatorStatus> &coordinator, const RateWindow &rates) {
    CentralStatus status;
    status.at_ns = wall_clock_ns();
    status.loader = combined_progress(loaders);
    // Per-shard progress is kept only in sharded mode, so only then does the report print shard
    // lines.
    if (is_sharded(config)) status.shards = loaders;
    status.coordinator = coordinator;
    status.journal_used = state.used();
    status.journal_limit = config.journal.max_bytes;
    status.received_per_s = rates.received_per_s();
    status.loaded_per_s = rates.loaded_per_s();
    status.waiting_since_ns = state.waiting_since_ns.load(std::memory_order_relaxed);
    // Must follow the loader assignment because it reads status.loader.committed, and must precede
    // judge(), which reads oldest_unloaded_ns.
    add_segments(status, config, state);
    judge(status, config);
    return status;
}

std::string status_line(const CentralStatus &status) {
    std::uint64_t backlog = 0;
    // A loaded position past the end, e.g. past the header-only end of an open segment, counts as
    // no backlog instead of wrapping.
    for (const auto &segment : status.segments) backlog += segment.end - std::min(segment.loaded, segment.end);
    return format("status: %s (%s); received %.0f rows/s, loaded %.0f rows/s over the last minute; backlog %" PRIu64
                  " bytes in %zu segments; journal %" PRIu64 " of %" PRIu64 " bytes; rejected %" PRId64
                  " rows; database %s",
                  status.verdict.c_str(), status.reason.c_str(), status.received_per_s, status.loaded_per_s, backlog,
                  status.segments.size(), status.journal_used, status.journal_limit, status.loader.counts.rejected,
                  status.loader.connected ? "connected" : "not connected");
}

std::string status_report(const CentralStatus &status, const std::string &central_name) {
    std::string report;
    report += "central: " + central_name + "\n";
    report += "written: " + timestamp_text(status.at_ns) + "\n";
    report += "state: " + status.verdict + " (" + status.reason + ")\n";
    report += format("rates: received %.1f rows/s, loaded %.1f rows/s over the last minute\n", status.received_per_s,
                     status.loaded_per_s);
    report += format("journal: %" PRIu64 " of %" PRIu64 " bytes (%.1f %%)\n", status.journal_used, status.journal_limit,
                     100.0 * static_cast<double>(status.journal_used) / static_cast<double>(status.journal_limit));
    report += "oldest unloaded: " +
              (status.oldest_unloaded_ns ? "received " + timestamp_text(*status.oldest_unloaded_ns) + ", " +
                                               seconds_since(*status.oldest_unloaded_ns, status.at_ns) + " ago"
                                         : std::string("none")) +
              "\n";
    std::string connected = status.loader.connected ? "connected" : "not connected";
    if (!status.shards.empty()) {
        const auto up = std::count_if(status.shards.begin(), status.shards.end(), [](const auto &s) { return s.connected; });
        // E.g. two of three shards up gives "2 of 3 shards connected".
        connected = format("%td of %zu shards connected", up, status.shards.size());
    }
    report += format("database: %s; rows loaded %" PRIu64 ", stored %" PRId64 ", repeats absorbed %" PRId64
                     ", rejected %" PRId64 ", late %" PRId64 " since start\n",
                     connected.c_str(), status.loader.rows,
                     status.loader.counts.stored, status.loader.counts.repeated, status.loader.counts.rejected,
                     status.loader.counts.late);
    for (const auto &shard : status.shards)
        report += format("shard %s: %s; rows loaded %" PRIu64 ", stored %" PRId64 ", repeats absorbed %" PRId64
                         ", rejected %" PRId64 ", late %" PRId64 " since start\n",
                         shard.shard.c_str(), shard.connected ? "connected" : "not connected", shard.rows,
                         shard.counts.stored, shard.counts.repeated, shard.counts.rejected, shard.counts.late);
    if (status.coordinator) {
        const auto &link = *status.coordinator;
        report += "coordinator: " + std::string(link.connected ? "connected" : "not connected") + "; bucket map " +
                  (link.map_version ? "version " + std::to_string(*link.map_version) : std::string("not known yet")) +
                  ", switched to version " + std::to_string(link.switched) + "\n";
    }
    for (const auto &segment : status.segments)
        report += format("segment %" PRIu64 ": loaded %" PRIu64 " of %" PRIu64 " bytes, backlog %" PRIu64 "%s\n",
                         segment.id, segment.loaded, segment.end, segment.end - std::min(segment.loaded, segment.end),
                         segment.open ? " (open)" : "");
    return report;
}

// The rename within one directory lets readers see either the whole old report or the whole new
// one. After a failed or short write the .new file is left behind and the old report stays.
void write_status_file(const std::string &journal_dir, const std::string &report) {
    const std::string path = journal_dir + "/" + kStatusFileName;
    const std::string temporary = path + ".new";
    const int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = write_retrying(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::close(fd);
    if (written) ::rename(temporary.c_str(), path.c_str());
}

int print_status(const CentralConfig &config) {
    const std::string path = config.journal.dir + "/" + kStatusFileName;
    struct stat info {};
    const auto report = read_regular_file(path);
    if (!report || ::stat(path.c_str(), &info) != 0) {
        std::printf("central: %s\nstate: stopped acknowledging (no status in %s: the central is not running)\n",
                    config.central_name.c_str(), config.journal.dir.c_str());
        return 3;
    }
    // The age comes from the file's modification time, e.g. a report last written 7 s ago exceeds
    // kStaleStatusNs and gives exit 3.
    const std::int64_t age = wall_clock_ns() - (static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);
    std::fputs(report->c_str(), stdout);
    if (age > kStaleStatusNs) {
        std::printf("state: stopped acknowledging (the status was last written %.0f s ago: the central is not "
                    "running or hangs)\n",
                    static_cast<double>(age) / 1e9);
        return 3;
    }
    // The exit status comes from searching for the state text that status_report writes.
    if (report->find("state: stopped acknowledging") != std::string::npos) return 3;
    if (report->find("state: falling behind") != std::string::npos) return 1;
    return 0;
}

}  // namespace tervin::central
