/*
 * Keeps the bucket map history and each loader's progress, shared by the loader threads and the
 * map coordinator, with its changing state under one mutex. A snapshot hands out a shared pointer
 * to an immutable history. adopt builds a copy with the new map, writes it to the history file and
 * only then swaps the pointer, so snapshots already taken keep what they saw. Loader frontiers let
 * adopt drop spent maps and let switched_version advance. finish_segment and report_highest act
 * only once every loader has answered.
 */
#include "central/shard_router.h"

#include <algorithm>

#include "central/journal_format.h"

namespace tervin::central {

// One unnamed shard and no history: maps_ stays null, which newest_version and switched_version
// treat as having no maps.
ShardRouter::ShardRouter() : shards_{""}, frontiers_(1), highest_(1) {}

ShardRouter::ShardRouter(std::vector<std::string> shards, std::string history_path, MapHistory maps)
    : shards_(std::move(shards)),
      history_path_(std::move(history_path)),
      maps_(std::make_shared<const MapHistory>(std::move(maps))),
      frontiers_(shards_.size()),
      highest_(shards_.size()) {}

RouterSnapshot ShardRouter::snapshot(const JournalState &state) const {
    const std::lock_guard lock(mutex_);
    return {state.open_floor(), state.published(), maps_};
}

std::optional<std::string> ShardRouter::adopt(BucketMap map, const JournalState &state) {
    for (const std::string &shard : map.shards)
        if (std::find(shards_.begin(), shards_.end(), shard) == shards_.end())
            return "the bucket map names shard " + shard + ", which this central does not load (no shard." + shard +
                   " in its configuration)";
    const std::lock_guard lock(mutex_);
    MapHistory maps = *maps_;
    if (!maps.empty() && maps.back().shards.size() != map.shards.size())
        return "the bucket map has " + std::to_string(map.shards.size()) + " buckets, the map before it " +
               std::to_string(maps.back().shards.size());
    // A version not newer than the last is not an error: it is ignored, and nullopt is returned as
    // on success.
    if (!maps.empty() && map.version <= maps.back().version) return std::nullopt;
    // Taken while no loader can take a snapshot: whatever any of them has
    // read so far lies before this point.
    const auto published = state.published();
    // The first map applies from the journal's start. A later one applies from just past the last
    // published entry, or from the first entry of the open floor segment when nothing is
    // published.
    map.from = maps.empty() ? JournalPosition{}
               : published   ? JournalPosition{published->segment_id, published->end}
                             : JournalPosition{state.open_floor(), kSegmentHeaderSize};
    // A map that every loader has passed the start of a later one under
    // places nothing any more.
    const JournalPosition slowest = *std::min_element(frontiers_.begin(), frontiers_.end());
    while (maps.size() > 1 && maps[1].from <= slowest) maps.erase(maps.begin());
    maps.push_back(std::move(map));
    // Written before the swap: if the file cannot be written, the error is returned and loaders
    // keep the old history.
    if (auto error = write_map_history(history_path_, maps)) return error;
    maps_ = std::make_shared<const MapHistory>(std::move(maps));
    return std::nullopt;
}

std::optional<std::int64_t> ShardRouter::newest_version() const {
    const std::lock_guard lock(mutex_);
    if (!maps_ || maps_->empty()) return std::nullopt;
    return maps_->back().version;
}

void ShardRouter::report_frontier(std::size_t loader, JournalPosition at) {
    const std::lock_guard lock(mutex_);
    frontiers_[loader] = std::max(frontiers_[loader], at);
}

// Walks the maps newer than switched in order, collecting the shards that gave buckets up at each
// step. A version counts as switched only once the loader of every collected shard has reached
// that map's start, and the walk stops at the first version that fails this.
std::int64_t ShardRouter::switched_version(std::int64_t switched) const {
    const std::lock_guard lock(mutex_);
    if (!maps_) return switched;
    const MapHistory &maps = *maps_;
    std::set<std::string> giving_up;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        if (maps[i].version <= switched) continue;
        if (i > 0) giving_up.merge(shards_giving_up(maps[i - 1], maps[i]));
        for (const std::string &shard : giving_up) {
            const auto loader = std::find(shards_.begin(), shards_.end(), shard) - shards_.begin();
            if (frontiers_[static_cast<std::size_t>(loader)] < maps[i].from) return switched;
        }
        switched = maps[i].version;
    }
    return switched;
}

bool ShardRouter::finish_segment(std::size_t loader, std::uint64_t segment) {
    const std::lock_guard lock(mutex_);
    // Listed by one loader while another deleted it. Segments go in id
    // order: every loader finishes them in that order.
    if (segment <= newest_deleted_) return false;
    // Returns true only to the caller whose mark completes the set, and the segment is then
    // forgotten.
    auto &done = finished_.try_emplace(segment, shards_.size(), false).first->second;
    done[loader] = true;
    if (std::find(done.begin(), done.end(), false) != done.end()) return false;
    finished_.erase(segment);
    return true;
}

void ShardRouter::segment_deleted(std::uint64_t segment) {
    const std::lock_guard lock(mutex_);
    newest_deleted_ = std::max(newest_deleted_, segment);
}

std::uint64_t ShardRouter::newest_deleted() const {
    const std::lock_guard lock(mutex_);
    return newest_deleted_;
}

void ShardRouter::report_highest(std::size_t loader, std::uint64_t highest, JournalState &state) {
    std::uint64_t known = 0;
    {
        const std::lock_guard lock(mutex_);
        // The database highest is set only after every loader has reported, and it is the largest
        // value reported.
        highest_[loader] = highest;
        for (const auto &each : highest_) {
            if (!each) return;
            known = std::max(known, *each);
        }
    }
    state.set_database_highest(known);
}

}  // namespace tervin::central
