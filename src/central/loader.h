// The loader: reads journal entries after the position its database has
// committed and loads them in batches, one transaction per batch: COPY
// into a temporary staging table, spool_load_stage() (schema.sql) into
// spool_event and spool_rejected, and the new position into spool_progress.
// The position moves only when that transaction commits, so after a crash
// or a lost connection loading resumes where the database says, and the
// unique key absorbs what is loaded again. Loaded segments are deleted.
//
// A sharded store has one loader per shard (shard_router.h): each loads
// the entries of the hosts whose buckets the map in force gives its shard
// and passes over the others, which the other shards' loaders take.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "central/central_config.h"
#include "central/central_log.h"
#include "central/database_session.h"
#include "central/journal_directory.h"
#include "central/journal_state.h"
#include "central/shard_router.h"

namespace tervin::central {

struct LoadCounts {
    std::int64_t stored = 0;
    std::int64_t repeated = 0;
    std::int64_t rejected = 0;
    std::int64_t late = 0;
};

// What a loader has done, for the status: published after every step.
struct LoaderProgress {
    std::string shard;  // empty for a single database
    bool connected = false;
    // segment -> position up to which every entry is loaded (or, on a
    // shard, another shard's)
    std::map<std::uint64_t, std::uint64_t> committed;
    std::uint64_t rows = 0;  // entries loaded, whatever became of them
    LoadCounts counts;       // summed over the batches
};

class Loader {
public:
    // The loader of router's `index`-th database, reached with `conninfo`.
    Loader(const CentralConfig &config, JournalState &state, ShardRouter &router, std::size_t index,
           std::string conninfo);
    LoaderProgress progress() const;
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
    struct NextBatch {
        // Ready: load `batch` (with no rows: only others' entries passed).
        // Wait: an open segment holds fewer of its entries than a batch and
        // none is older than the batch age. Resolve: the buckets of
        // `hosts` are needed first. Stuck: the journal cannot be read, or
        // no map is in force yet.
        enum Status { Ready, Wait, Resolve, Stuck } status = Stuck;
        Batch batch;
        std::chrono::milliseconds young_for{0};  // Wait: until the oldest entry is batch_age old
        std::vector<std::string> hosts;
    };
    enum class Owner { Mine, Other, Unknown };

    bool connect();
    void disconnect(const std::string &why);
    bool prepare_session();
    bool maintain_partitions();
    bool step();
    bool load_next(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit, bool closed,
                   const RouterSnapshot &snapshot);
    NextBatch next_batch(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit, bool closed,
                         const RouterSnapshot &snapshot);
    Owner owner_of(const JournalEntry &entry, JournalPosition at, const RouterSnapshot &snapshot) const;
    void unknown_hosts_from(std::string_view rest, std::vector<std::string> &hosts) const;
    bool resolve_buckets(const std::vector<std::string> &hosts);
    bool buffered(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit);
    bool read_into_buffer(const SegmentFile &segment, std::uint64_t position, std::size_t length);
    bool ensure_days(const std::vector<std::string> &days);
    bool load(const Batch &batch, LoadCounts &counts);
    void handled(std::uint64_t segment_id, std::uint64_t position);
    bool delete_segment(const SegmentFile &segment);
    bool prune_progress();
    bool command(const char *sql, const std::vector<std::string> &params = {});
    PgResult query(const char *sql, const std::vector<std::string> &params);
    void back_off();
    void publish_progress();

    const CentralConfig &config_;
    JournalState &state_;
    ShardRouter &router_;
    const std::size_t index_;
    const std::string conninfo_;
    const std::string name_;  // in messages: "the database" or "shard <name>"
    DatabaseSession db_;

    // segment -> position up to which this loader is done: its own entries
    // committed, the others' passed over.
    std::map<std::uint64_t, std::uint64_t> handled_;
    mutable std::mutex progress_mutex_;
    LoaderProgress progress_;
    std::set<std::string> days_ensured_;
    struct HostHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view host) const { return std::hash<std::string_view>{}(host); }
    };
    // host as journaled -> bucket
    std::unordered_map<std::string, std::size_t, HostHash, std::equal_to<>> buckets_;
    std::size_t shard_buckets_ = 0;
    std::uint64_t pruned_below_ = 0;
    std::chrono::steady_clock::time_point last_maintenance_{};
    std::chrono::milliseconds backoff_{0};
    std::string read_buffer_;  // bytes of segment buffer_segment_ from buffer_start_ on
    std::uint64_t buffer_segment_ = 0;
    std::uint64_t buffer_start_ = 0;
    ThrottledLog database_log_{std::chrono::seconds(10)};
    ThrottledLog journal_log_{std::chrono::seconds(60)};
};

}  // namespace tervin::central
