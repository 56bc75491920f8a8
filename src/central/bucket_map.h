// The bucket maps of a sharded store as one central uses them. Every host
// belongs to one bucket (PostgreSQL's hash of its name), and the
// coordinator's map names the shard of each bucket. When the map changes,
// a central takes the new one at a point of its journal: every entry
// before that point goes by the map before, every entry from it on by the
// new one, for every loader of the central alike, also after a restart.
// So each entry has exactly one shard, whatever each loader's progress.
// The maps in force are kept in a file of the journal directory, written
// before any loader uses a new one:
//
//   map <version> <segment> <offset> <shard of bucket 0> <shard of bucket 1> ...
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tervin::central {

inline constexpr char kMapHistoryFileName[] = "bucket-maps";

// A place in the journal: a segment and a byte offset in it.
struct JournalPosition {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    friend auto operator<=>(const JournalPosition &, const JournalPosition &) = default;
};

struct BucketMap {
    std::int64_t version = 0;
    JournalPosition from;             // in force for entries from here on
    std::vector<std::string> shards;  // the shard of each bucket
};

// Oldest first; each one's `from` no earlier than the one's before.
using MapHistory = std::vector<BucketMap>;

// The map an entry at `at` goes by: the newest whose `from` is not after
// it (the oldest one kept for anything earlier). Null without maps.
const BucketMap *map_at(const MapHistory &history, JournalPosition at);

// The shards that hold a bucket in `before` and not in `after`.
std::set<std::string> shards_giving_up(const BucketMap &before, const BucketMap &after);

// The coordinator's answer (spool_current_map()) as a map, or what is
// wrong with it: the number of buckets, and their shards separated by
// spaces, every one named.
std::variant<BucketMap, std::string> parse_current_map(std::int64_t version, std::string_view buckets,
                                                       std::string_view shards);

std::string format_map_history(const MapHistory &history);
std::variant<MapHistory, std::string> parse_map_history(std::string_view text);

// The history file: nothing when it does not exist. Written whole to a
// temporary file, flushed and renamed, so a crash leaves the old one or
// the new one.
std::variant<MapHistory, std::string> read_map_history(const std::string &path);
std::optional<std::string> write_map_history(const std::string &path, const MapHistory &history);

}  // namespace tervin::central
