// The loader: reads journal entries after the position the database has
// committed and loads them in batches, one transaction per batch: COPY
// into a temporary staging table, spool_load_stage() (schema.sql) into
// spool_event and spool_rejected, and the new position into spool_progress.
// The position moves only when that transaction commits, so after a crash
// or a lost connection loading resumes where the database says, and the
// unique key absorbs what is loaded again. Loaded segments are deleted.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "central/central_config.h"
#include "central/central_log.h"
#include "central/journal_directory.h"
#include "central/journal_state.h"

namespace tervin::central {

struct LoadCounts {
    std::int64_t stored = 0;
    std::int64_t repeated = 0;
    std::int64_t rejected = 0;
    std::int64_t late = 0;
};

// What the loader has done, for the status: published after every commit.
struct LoaderProgress {
    bool connected = false;
    std::map<std::uint64_t, std::uint64_t> committed;  // segment -> position
    std::uint64_t rows = 0;  // entries loaded, whatever became of them
    LoadCounts counts;       // summed over the batches
};

class Loader {
public:
    Loader(const CentralConfig &config, JournalState &state);
    LoaderProgress progress() const;
    ~Loader();
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    // Loads until the journal state asks to stop.
    void run();

private:
    struct Batch {
        std::uint64_t segment_id = 0;
        std::uint64_t end = 0;  // position after its last entry
        std::string rows;       // COPY text
        std::vector<std::string> days;
        std::uint32_t count = 0;
    };

    bool connect();
    void disconnect(const std::string &why);
    bool prepare_session();
    bool maintain_partitions();
    bool step();
    struct NextBatch {
        enum Status { Ready, Wait, Stuck } status = Stuck;
        Batch batch;
        std::chrono::milliseconds young_for{0};  // Wait: until the oldest entry is batch_age old
    };
    NextBatch next_batch(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit, bool closed);
    bool buffered(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit);
    bool read_into_buffer(const SegmentFile &segment, std::uint64_t position, std::size_t length);
    bool ensure_days(const std::vector<std::string> &days);
    bool load(const Batch &batch, LoadCounts &counts);
    bool copy_rows(const std::string &rows);
    bool delete_segment(const SegmentFile &segment);
    bool command(const char *sql, std::vector<std::string> params = {});
    PGresult *query(const char *sql, const std::vector<std::string> &params);
    void back_off();

    const CentralConfig &config_;
    JournalState &state_;
    PGconn *conn_ = nullptr;
    void publish_progress();

    std::map<std::uint64_t, std::uint64_t> committed_;  // segment -> position
    mutable std::mutex progress_mutex_;
    LoaderProgress progress_;
    std::set<std::string> days_ensured_;
    std::chrono::steady_clock::time_point last_maintenance_{};
    std::chrono::milliseconds backoff_{0};
    std::string read_buffer_;  // bytes of segment buffer_segment_ from buffer_start_ on
    std::uint64_t buffer_segment_ = 0;
    std::uint64_t buffer_start_ = 0;
    ThrottledLog database_log_{std::chrono::seconds(10)};
    ThrottledLog journal_log_{std::chrono::seconds(60)};
};

}  // namespace tervin::central
