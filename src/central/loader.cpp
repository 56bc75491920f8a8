/*
 * Runs the loading loop for one database or shard: connect, take the per-name advisory lock, read
 * committed positions from spool_progress, then turn the oldest unloaded journal bytes into
 * batches. A step picks the first segment whose handled position lies below its readable limit. It
 * decodes entries from a chunked read buffer and keeps those whose host's bucket maps to this
 * shard, resolving unknown hosts in bulk first. Each batch is copied into the stage and committed
 * together with its new position. Closed segments that every loader finished are deleted, which
 * frees space for the writer.
 */
#include "central/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <variant>

#include "central/journal_format.h"
#include "central/stage_rows.h"
#include "central/test_seams.h"
#include "common/error.h"
#include "common/system_calls.h"

namespace tervin::central {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::hours kMaintenanceInterval{1};
// Sixteen MiB per read; buffered() reuses a buffer only while at least a quarter of this, 4 MiB,
// remains past the position.
constexpr std::size_t kReadChunk = 16u << 20;
// Hosts whose buckets one query asks for.
constexpr std::size_t kResolveAtOnce = 1000;

// True only when all `length` bytes arrived; a short file or a failed read ends the loop and
// leaves `out` cut to what was read.
bool read_range(const std::string &path, std::uint64_t from, std::size_t length, std::string &out) {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = pread_retrying(fd, out.data() + done, length - done, static_cast<off_t>(from + done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    out.resize(done);
    return done == length;
}

std::string loader_name(const ShardRouter &router, std::size_t index) {
    return router.sharded() ? "shard " + router.shard(index) : "the database";
}

}  // namespace

Loader::Loader(const CentralConfig &config, JournalState &state, ShardRouter &router, std::size_t index,
               std::string conninfo)
    : config_(config),
      state_(state),
      router_(router),
      index_(index),
      conninfo_(std::move(conninfo)),
      name_(loader_name(router, index)) {
    progress_.shard = router.shard(index);
}

LoaderProgress Loader::progress() const {
    const std::lock_guard lock(progress_mutex_);
    return progress_;
}

void Loader::publish_progress() {
    const std::lock_guard lock(progress_mutex_);
    progress_.connected = db_.is_open();
    progress_.committed = handled_;
}

// Each pass needs a connection first, runs partition maintenance once more than an hour has gone
// by, then loads one step; any failure backs off before the next pass.
void Loader::run() {
    while (!state_.stopping()) {
        if (!db_.is_open() && !connect()) {
            back_off();
            continue;
        }
        if (std::chrono::steady_clock::now() - last_maintenance_ > kMaintenanceInterval && !maintain_partitions()) {
            back_off();
            continue;
        }
        if (!step()) back_off();
    }
    disconnect("stopping");
}

bool Loader::connect() {
    std::string application = "tervin-central " + config_.central_name;
    if (router_.sharded()) application += " " + router_.shard(index_);
    if (auto error = db_.open(conninfo_, application)) {
        database_log_.log("cannot connect to " + name_ + ": " + *error);
        return false;
    }
    if (!prepare_session()) return false;
    database_log_.reset();
    log_line("connected to " + name_ + " as central \"" + config_.central_name + "\"");
    publish_progress();
    return true;
}

// Forgets the cached day partitions and the maintenance time, so the next session ensures both
// again; a pending transaction ends with the closed connection.
void Loader::disconnect(const std::string &why) {
    if (!db_.is_open()) return;
    if (!state_.stopping() && why != "stopping") database_log_.log(why);
    db_.close();
    days_ensured_.clear();
    last_maintenance_ = {};
    publish_progress();
}

// The name lock, the staging table, and what the database has committed.
bool Loader::prepare_session() {
    // A session-level advisory lock keyed on the central name. A second daemon with the same name
    // gets false, disconnects and retries. The lock is released when the connection closes.
    PgResult lock(query("SELECT pg_try_advisory_lock(hashtext('tervin-central'), hashtext($1))", {config_.central_name}));
    if (!lock) return false;
    if (std::string_view(PQgetvalue(lock.get(), 0, 0)) != "t") {
        disconnect("another tervin-central is loading as \"" + config_.central_name + "\" into " + name_ +
                   ": waiting for it to stop");
        return false;
    }
    if (!command("SELECT spool_create_stage()")) return false;
    if (router_.sharded()) {
        PgResult layout(query("SELECT buckets FROM spool_layout", {}));
        if (!layout) return false;
        // Anything but exactly one layout row leaves 0 buckets, which step() then compares against
        // the map's bucket count.
        shard_buckets_ = PQntuples(layout.get()) == 1 ? static_cast<std::size_t>(integer_of(layout.get(), 0, 0)) : 0;
    }
    PgResult progress(query("SELECT segment, position FROM spool_progress WHERE central = $1", {config_.central_name}));
    if (!progress) return false;
    // handled_ is rebuilt from the committed rows only, so bytes loaded but not committed in an
    // earlier session are read again; the highest id, 0 without rows, goes to the router.
    handled_.clear();
    std::uint64_t highest = 0;
    for (int row = 0; row < PQntuples(progress.get()); ++row) {
        const std::uint64_t segment = std::stoull(PQgetvalue(progress.get(), row, 0));
        handled_[segment] = std::stoull(PQgetvalue(progress.get(), row, 1));
        highest = std::max<std::uint64_t>(highest, segment);
    }
    // Reset so that the next prune_progress() issues its delete again in this session.
    pruned_below_ = 0;
    router_.report_highest(index_, highest, state_);
    return true;
}

// Days from today on are created ahead, days past the retention dropped.
bool Loader::maintain_partitions() {
    if (!command("SELECT spool_maintain($1::integer, $2::integer)",
                 {std::to_string(config_.retention_days), std::to_string(config_.days_ahead)}))
        return false;
    // Maintenance may drop day partitions, so every day is ensured again before the next load.
    days_ensured_.clear();
    last_maintenance_ = std::chrono::steady_clock::now();
    return true;
}

// Loads one batch, passes over others' entries, deletes a segment every
// loader is done with, or waits for entries. False when the database failed.
bool Loader::step() {
    const RouterSnapshot snapshot = router_.snapshot(state_);
    // A null map list means no sharding, and every entry is this loader's; an empty list means no
    // map has arrived yet.
    if (snapshot.maps && snapshot.maps->empty()) {
        journal_log_.log(name_ + ": no bucket map yet: loading waits for the coordinator");
        state_.wait_for_stop(std::chrono::milliseconds(100));
        return true;
    }
    // The newest map's bucket count must equal the count read from spool_layout, because resolved
    // bucket numbers index that map's shard list.
    if (snapshot.maps && snapshot.maps->back().shards.size() != shard_buckets_) {
        journal_log_.log(name_ + " has " + std::to_string(shard_buckets_) + " buckets in its spool_layout, the map " +
                         std::to_string(snapshot.maps->back().shards.size()) + ": loading waits");
        state_.wait_for_stop(std::chrono::milliseconds(1000));
        return true;
    }
    if (!prune_progress()) return false;
    auto listed = list_segments(config_.journal.dir);
    if (auto *error = std::get_if<std::string>(&listed)) {
        journal_log_.log(*error);
        state_.wait_for_stop(std::chrono::milliseconds(1000));
        return true;
    }
    // Only the first segment with work is handled per step. A closed segment is readable to its
    // file size, the open one only to its published end, and any other unclosed one not past its
    // header. E.g. open segment 7, published to 9000 and handled to 4096, loads from 4096 to 9000.
    for (const SegmentFile &segment : std::get<std::vector<SegmentFile>>(listed)) {
        const bool closed = segment.id < snapshot.open_floor;
        const auto found = handled_.find(segment.id);
        const std::uint64_t position = found != handled_.end() ? found->second : kSegmentHeaderSize;
        std::uint64_t limit = segment.size;
        if (!closed)
            limit = snapshot.published && snapshot.published->segment_id == segment.id ? snapshot.published->end
                                                                                        : kSegmentHeaderSize;
        if (position < limit) {
            router_.report_frontier(index_, {segment.id, position});
            return load_next(segment, position, limit, closed, snapshot);
        }
        // A fully handled closed segment is deleted only when the router reports every loader done
        // with it; otherwise the scan moves on.
        if (closed && position == segment.size && router_.finish_segment(index_, segment.id))
            return delete_segment(segment);
    }
    // Nothing to load: the frontier is the published end, or the floor's header when nothing was
    // published. The wait ends early when that segment grows or another opens.
    const auto seen = snapshot.published.value_or(JournalState::Published{snapshot.open_floor, kSegmentHeaderSize});
    router_.report_frontier(index_, {seen.segment_id, seen.end});
    state_.wait_for_growth(seen.segment_id, seen.end, std::chrono::milliseconds(200));
    return true;
}

bool Loader::load_next(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit, bool closed,
                       const RouterSnapshot &snapshot) {
    const NextBatch next = next_batch(segment, position, limit, closed, snapshot);
    switch (next.status) {
    case NextBatch::Wait:
        // Until the oldest entry reaches the batch age: waking at every
        // append would read the same entries again and again.
        state_.wait_for_stop(next.young_for);
        return true;
    case NextBatch::Stuck:
        state_.wait_for_stop(std::chrono::milliseconds(1000));
        return true;
    case NextBatch::Resolve:
        return resolve_buckets(next.hosts);
    case NextBatch::Ready:
        break;
    }
    LoadCounts counts;
    // A batch holding only other loaders' entries opens no transaction: its end moves handled_ and
    // the frontier in memory only.
    if (next.batch.count > 0 && (!ensure_days(next.batch.days) || !load(next.batch, counts))) return false;
    handled(segment.id, next.batch.end);
    {
        const std::lock_guard lock(progress_mutex_);
        progress_.rows += next.batch.count;
        progress_.counts.stored += counts.stored;
        progress_.counts.repeated += counts.repeated;
        progress_.counts.rejected += counts.rejected;
        progress_.counts.late += counts.late;
    }
    // A loaded batch makes back_off() start again from its first step.
    backoff_ = std::chrono::milliseconds{0};
    return true;
}

void Loader::handled(std::uint64_t segment_id, std::uint64_t position) {
    handled_[segment_id] = position;
    router_.report_frontier(index_, {segment_id, position});
    publish_progress();
}

// Up to batch_rows of this loader's entries from `position`, passing over
// the others', or why there is no batch yet.
Loader::NextBatch Loader::next_batch(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit,
                                     bool closed, const RouterSnapshot &snapshot) {
    NextBatch next;
    // A failed read returns the NextBatch as initialized, with no entries.
    if (!buffered(segment, position, limit)) return next;
    Batch &batch = next.batch;
    batch.segment_id = segment.id;
    batch.end = position;
    std::string_view rest = std::string_view(read_buffer_).substr(static_cast<std::size_t>(position - buffer_start_));
    // When the buffer reaches the limit, an entry cut short at its end is cut in the segment
    // itself, not just by the chunk.
    bool read_to_limit = buffer_start_ + read_buffer_.size() == limit;
    std::int64_t oldest = 0;
    while (batch.count < config_.batch_rows && !rest.empty()) {
        const DecodedEntry decoded = decode_entry(rest);
        // E.g. a 20 MiB first entry in a 16 MiB chunk decodes as Incomplete; the buffer is then
        // filled with everything up to the limit.
        if (decoded.status == DecodeStatus::Incomplete && !read_to_limit && batch.end == position) {
            // An entry larger than one read: read it whole.
            if (!read_into_buffer(segment, position, static_cast<std::size_t>(limit - position))) return next;
            rest = read_buffer_;
            read_to_limit = true;
            continue;
        }
        // A later entry cut by the chunk end stops the batch; the next step reads again from
        // there.
        if (decoded.status == DecodeStatus::Incomplete && !read_to_limit) break;  // the rest in the next batch
        // Damaged, or cut at the limit: the entries before it still load, but while it heads the
        // batch no batch forms and the step retries later.
        if (decoded.status != DecodeStatus::Whole) {
            journal_log_.log("journal segment " + segment.path + " is damaged at offset " + std::to_string(batch.end) +
                             ": loading waits here");
            if (batch.end == position) return next;
            break;
        }
        // Ownership is judged with the entry's own journal position, {segment, batch.end}.
        const Owner owner = owner_of(decoded.entry, {segment.id, batch.end}, snapshot);
        if (owner == Owner::Unknown) {
            // Entries already batched are loaded first; the unknown host is resolved once it heads
            // the next batch.
            if (batch.end > position) break;  // what comes before first
            next.status = NextBatch::Resolve;
            unknown_hosts_from(rest, next.hosts);
            return next;
        }
        if (owner == Owner::Mine) {
            // The receive time of the first own entry dates the batch for the age check below.
            if (batch.count == 0) oldest = decoded.entry.received_ns;
            append_stage_row(batch.rows, ++batch.count, decoded.entry);
            if (const auto stamp = record_ts_hint(decoded.entry.record)) {
                // The hint's first ten characters name the day whose partition ensure_days() makes
                // sure of before the load.
                const std::string_view day = stamp->substr(0, 10);
                if (std::find(batch.days.begin(), batch.days.end(), day) == batch.days.end()) batch.days.emplace_back(day);
            }
        }
        batch.end += decoded.size;
        rest.remove_prefix(decoded.size);
    }
    if (batch.end == position) return next;  // not one whole entry: nothing to do but wait
    // E.g. batch_age_ms 1000 and a first entry received 300 ms ago give young_for 700 ms. An open
    // segment's partial batch waits that long, while a full batch, a closed segment or a batch
    // without own rows loads now.
    const auto age = std::chrono::nanoseconds(wall_clock_ns() - oldest);
    const auto young_for = std::chrono::milliseconds(config_.batch_age_ms) - age;
    const bool wait = !closed && batch.count > 0 && batch.count < config_.batch_rows && young_for.count() > 0;
    next.status = wait ? NextBatch::Wait : NextBatch::Ready;
    next.young_for = std::chrono::ceil<std::chrono::milliseconds>(young_for);
    return next;
}

// Unsharded, every entry is Mine; a host with no cached bucket is Unknown until resolve_buckets()
// learns it.
Loader::Owner Loader::owner_of(const JournalEntry &entry, JournalPosition at, const RouterSnapshot &snapshot) const {
    if (!snapshot.maps) return Owner::Mine;
    const auto bucket = buckets_.find(entry.host);
    if (bucket == buckets_.end()) return Owner::Unknown;
    const BucketMap *map = map_at(*snapshot.maps, at);
    // The bucket indexes the map's shard list; a match with this loader's shard name makes the
    // entry Mine.
    return map->shards[bucket->second] == router_.shard(index_) ? Owner::Mine : Owner::Other;
}

// The hosts of the buffered entries whose buckets are not known yet, so
// that one query asks for many.
void Loader::unknown_hosts_from(std::string_view rest, std::vector<std::string> &hosts) const {
    // Collects up to kResolveAtOnce distinct uncached hosts, stopping at the first entry that is
    // not whole.
    while (!rest.empty() && hosts.size() < kResolveAtOnce) {
        const DecodedEntry decoded = decode_entry(rest);
        if (decoded.status != DecodeStatus::Whole) return;
        std::string host(decoded.entry.host);
        if (!buckets_.contains(host) && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
            hosts.push_back(std::move(host));
        rest.remove_prefix(decoded.size);
    }
}

// Asks the shard for the buckets of `hosts`: its spool_event is hash
// partitioned the same way as the coordinator's, so its answer is theirs.
// The host is asked for as it will be stored.
bool Loader::resolve_buckets(const std::vector<std::string> &hosts) {
    // Builds a PostgreSQL array literal with each host quoted and its quote and backslash
    // characters escaped, e.g. host a"b becomes {"a\"b"}.
    std::string array = "{";
    for (const std::string &host : hosts) {
        if (array.size() > 1) array += ',';
        array += '"';
        for (const char c : database_text(host)) {
            if (c == '"' || c == '\\') array += '\\';
            array += c;
        }
        array += '"';
    }
    array += '}';
    // WITH ORDINALITY and ORDER BY n keep the answer in the order of `hosts`, so row i belongs to
    // hosts[i].
    PgResult result(query("SELECT spool_bucket_of(h) FROM unnest($1::text[]) WITH ORDINALITY AS u(h, n) ORDER BY n",
                          {array}));
    if (!result) return false;
    if (PQntuples(result.get()) != static_cast<int>(hosts.size())) {
        disconnect(name_ + " answered " + std::to_string(PQntuples(result.get())) + " buckets for " +
                   std::to_string(hosts.size()) + " hosts");
        return false;
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const int row = static_cast<int>(i);
        // NULL maps to shard_buckets_, one past the range, so the check below rejects it like any
        // bucket out of range.
        const auto bucket = PQgetisnull(result.get(), row, 0) != 0
                                ? shard_buckets_
                                : static_cast<std::size_t>(integer_of(result.get(), row, 0));
        if (bucket >= shard_buckets_) {
            disconnect(name_ + " has no bucket among its " + std::to_string(shard_buckets_) + " for host " +
                       database_text(hosts[i]));
            return false;
        }
        // Cached buckets outlive the session: buckets_ is not cleared on disconnect.
        buckets_.emplace(hosts[i], bucket);
    }
    return true;
}

// Makes the read buffer hold the bytes from `position` on: kept from an
// earlier read while it still holds a good part of a batch, read anew
// otherwise (in chunks: a segment is not read whole per batch).
bool Loader::buffered(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit) {
    // E.g. a buffer holding 10 to 26 MiB of the segment, with the position at 20 MiB, keeps 6 MiB
    // and is reused. At 23 MiB it is refilled from the position, unless the buffer already ends at
    // the limit.
    const std::uint64_t buffer_end = buffer_start_ + read_buffer_.size();
    const bool holds = buffer_segment_ == segment.id && position >= buffer_start_ && position < buffer_end;
    if (holds && (buffer_end == limit || buffer_end - position >= kReadChunk / 4)) return true;
    return read_into_buffer(segment, position, static_cast<std::size_t>(std::min<std::uint64_t>(limit - position, kReadChunk)));
}

bool Loader::read_into_buffer(const SegmentFile &segment, std::uint64_t position, std::size_t length) {
    // The segment id is reset first, so a failed read cannot leave the old id paired with partly
    // replaced bytes.
    buffer_segment_ = 0;
    if (!read_range(segment.path, position, length, read_buffer_)) {
        journal_log_.log("cannot read journal segment " + segment.path + ": " + os_error_text(OsError{errno}));
        return false;
    }
    buffer_segment_ = segment.id;
    buffer_start_ = position;
    return true;
}

// Creates the partitions of the batch's days beforehand, in their own
// transactions, so the load itself takes no lock on the table's layout.
bool Loader::ensure_days(const std::vector<std::string> &days) {
    // Each day is ensured once per session and again after maintenance, each in its own statement.
    for (const std::string &day : days) {
        if (days_ensured_.contains(day)) continue;
        if (!command("SELECT spool_ensure_day($1::text, $2::integer, $3::integer)",
                     {day, std::to_string(config_.retention_days), std::to_string(config_.days_ahead)}))
            return false;
        days_ensured_.insert(day);
    }
    return true;
}

bool Loader::load(const Batch &batch, LoadCounts &counts) {
    // The stage copy, spool_load_stage and the progress upsert share one transaction. A failure or
    // crash before COMMIT leaves spool_progress at the old position, and the batch is loaded
    // again.
    if (!command("BEGIN")) return false;
    // A failed COPY disconnects, which abandons the open transaction.
    if (!db_.copy_in("COPY spool_stage FROM STDIN", batch.rows, [] { seam_pause("loader_during_copy"); })) {
        disconnect("COPY failed: " + db_.error());
        return false;
    }
    PgResult loaded(query("SELECT stored, repeated, rejected, late FROM spool_load_stage($1::integer)",
                          {std::to_string(config_.retention_days)}));
    if (!loaded) return false;
    counts = {integer_of(loaded.get(), 0, 0), integer_of(loaded.get(), 0, 1), integer_of(loaded.get(), 0, 2),
              integer_of(loaded.get(), 0, 3)};
    if (!command("INSERT INTO spool_progress AS p (central, segment, position) VALUES ($1, $2, $3)"
                 " ON CONFLICT (central, segment) DO UPDATE SET position = excluded.position, updated = now()",
                 {config_.central_name, std::to_string(batch.segment_id), std::to_string(batch.end)}))
        return false;
    seam_pause("loader_before_commit");
    if (!command("COMMIT")) return false;
    seam_pause("loader_after_commit");
    return true;
}

// A closed segment that every loader is done with.
bool Loader::delete_segment(const SegmentFile &segment) {
    // ENOENT passes silently and other errors are logged; either way the step succeeds and no
    // space is reported freed.
    if (::unlink(segment.path.c_str()) != 0) {
        if (errno != ENOENT)
            journal_log_.log("cannot delete loaded segment " + segment.path + ": " + os_error_text(OsError{errno}));
        return true;
    }
    // Wakes a writer waiting at the journal's size limit, then lets the router and the progress
    // rows catch up.
    state_.space_freed(segment.size);
    router_.segment_deleted(segment.id);
    return prune_progress();
}

// Progress rows of deleted segments go; the newest row stays, as it keeps
// the highest id for an emptied journal directory.
bool Loader::prune_progress() {
    const std::uint64_t deleted = router_.newest_deleted();
    // Progress rows and handled_ entries for ids below the router's newest_deleted() go, e.g. 12
    // removes ids up to 11. The delete runs once per new value.
    if (deleted <= pruned_below_) return true;
    if (!command("DELETE FROM spool_progress WHERE central = $1 AND segment < $2",
                 {config_.central_name, std::to_string(deleted)}))
        return false;
    pruned_below_ = deleted;
    std::erase_if(handled_, [&](const auto &item) { return item.first < deleted; });
    publish_progress();
    return true;
}

bool Loader::command(const char *sql, const std::vector<std::string> &params) {
    return query(sql, params) != nullptr;
}

// Runs `sql`; on failure the session is dropped (a later connection redoes
// whatever was not committed) and nothing is returned.
PgResult Loader::query(const char *sql, const std::vector<std::string> &params) {
    // Every failure drops the connection here, so callers only test the result.
    PgResult result = db_.query(sql, params);
    if (!result) disconnect(name_ + ": " + db_.error());
    return result;
}

void Loader::back_off() {
    // Doubles from 100 ms up to backoff_max_ms, never below 100 ms: with 5000 ms that is 100, 200,
    // 400 ... 3200, 5000.
    const auto longest = std::chrono::milliseconds(config_.backoff_max_ms);
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, std::max(kFirstBackoff, longest));
    state_.wait_for_stop(backoff_);
}

}  // namespace tervin::central
