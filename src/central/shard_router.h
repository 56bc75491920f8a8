// What the loaders of one central share. A central loads one database
// with one loader, or a sharded store with one loader per shard: each
// reads the whole journal and loads the entries whose host's bucket the
// map in force gives its shard, keeping its own progress in its own shard,
// so a shard that is down holds up only its own records. Shared here: the
// bucket maps in force (bucket_map.h), how far each loader has come, which
// closed segments every loader is done with (only then may a segment go),
// and the highest segment id the databases know of.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "central/bucket_map.h"
#include "central/journal_state.h"

namespace tervin::central {

// What a loader goes by for one step: the journal's extent and the maps,
// read together, so that no loader ever reads an entry that a map adopted
// after this snapshot would place differently.
struct RouterSnapshot {
    std::uint64_t open_floor = 0;
    std::optional<JournalState::Published> published;
    std::shared_ptr<const MapHistory> maps;  // null for a single database
};

class ShardRouter {
public:
    // A single database: one loader, which takes every entry.
    ShardRouter();
    // A sharded store: one loader per shard, the maps in force so far, and
    // the file they are kept in.
    ShardRouter(std::vector<std::string> shards, std::string history_path, MapHistory maps);
    ShardRouter(const ShardRouter &) = delete;
    ShardRouter &operator=(const ShardRouter &) = delete;

    bool sharded() const { return !history_path_.empty(); }
    std::size_t loaders() const { return shards_.size(); }
    const std::string &shard(std::size_t loader) const { return shards_[loader]; }

    RouterSnapshot snapshot(const JournalState &state) const;

    // Puts a new map in force for every entry from the end of what the
    // journal holds now, after writing it to the history file. What is
    // wrong otherwise: a shard the central does not load, another number
    // of buckets, or the file.
    std::optional<std::string> adopt(BucketMap map, const JournalState &state);
    std::optional<std::int64_t> newest_version() const;

    // Every entry before `at` that is the loader's own is committed.
    void report_frontier(std::size_t loader, JournalPosition at);
    // The newest map version this central has switched to, counting on
    // from `switched`: one whose every shard giving a bucket up has
    // committed all it had of the journal before the map's start. Only
    // then may a bucket's old rows be copied away (tervin-central
    // move-bucket), for no record of it reaches the old shard any more.
    std::int64_t switched_version(std::int64_t switched) const;

    // The loader is done with a closed segment: true when every loader is
    // (the caller deletes it then).
    bool finish_segment(std::size_t loader, std::uint64_t segment);
    void segment_deleted(std::uint64_t segment);
    // Each loader keeps its progress rows from the newest deleted segment on.
    std::uint64_t newest_deleted() const;

    // The highest segment id a loader's database knows of; the journal
    // learns the highest of them all once every loader has told.
    void report_highest(std::size_t loader, std::uint64_t highest, JournalState &state);

private:
    std::vector<std::string> shards_;
    std::string history_path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const MapHistory> maps_;
    std::vector<JournalPosition> frontiers_;
    std::map<std::uint64_t, std::vector<bool>> finished_;
    std::uint64_t newest_deleted_ = 0;
    std::vector<std::optional<std::uint64_t>> highest_;
};

}  // namespace tervin::central
