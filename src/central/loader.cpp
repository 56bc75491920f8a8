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
constexpr std::size_t kReadChunk = 16u << 20;
constexpr std::size_t kCopyChunk = 256u << 10;

std::string first_line(const char *text) {
    std::string line = text != nullptr ? text : "";
    const auto newline = line.find('\n');
    return newline == std::string::npos ? line : line.substr(0, newline);
}

std::int64_t integer_of(PGresult *result, int column) {
    return std::stoll(PQgetvalue(result, 0, column));
}

struct ResultFree {
    void operator()(PGresult *result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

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

}  // namespace

Loader::Loader(const CentralConfig &config, JournalState &state) : config_(config), state_(state) {}

Loader::~Loader() {
    if (conn_ != nullptr) PQfinish(conn_);
}

LoaderProgress Loader::progress() const {
    const std::lock_guard lock(progress_mutex_);
    return progress_;
}

void Loader::publish_progress() {
    const std::lock_guard lock(progress_mutex_);
    progress_.connected = conn_ != nullptr;
    progress_.committed = committed_;
}

void Loader::run() {
    while (!state_.stopping()) {
        if (conn_ == nullptr && !connect()) {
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
    const std::string application = "tervin-central " + config_.central_name;
    const char *keywords[] = {"dbname", "fallback_application_name", nullptr};
    const char *values[] = {config_.database.c_str(), application.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
        disconnect("cannot connect to the database: " + first_line(PQerrorMessage(conn_)));
        return false;
    }
    if (!prepare_session()) return false;
    database_log_.reset();
    log_line("connected to the database as central \"" + config_.central_name + "\"");
    publish_progress();
    return true;
}

void Loader::disconnect(const std::string &why) {
    if (conn_ == nullptr) return;
    if (!state_.stopping() && why != "stopping") database_log_.log(why);
    PQfinish(conn_);
    conn_ = nullptr;
    days_ensured_.clear();
    last_maintenance_ = {};
    publish_progress();
}

// The name lock, the staging table, and what the database has committed.
bool Loader::prepare_session() {
    Result lock(query("SELECT pg_try_advisory_lock(hashtext('tervin-central'), hashtext($1))", {config_.central_name}));
    if (!lock) return false;
    if (std::string_view(PQgetvalue(lock.get(), 0, 0)) != "t") {
        disconnect("another tervin-central is loading as \"" + config_.central_name + "\": waiting for it to stop");
        return false;
    }
    if (!command("SELECT spool_create_stage()")) return false;
    Result progress(query("SELECT segment, position FROM spool_progress WHERE central = $1", {config_.central_name}));
    if (!progress) return false;
    committed_.clear();
    std::uint64_t highest = 0;
    for (int row = 0; row < PQntuples(progress.get()); ++row) {
        const std::uint64_t segment = std::stoull(PQgetvalue(progress.get(), row, 0));
        committed_[segment] = std::stoull(PQgetvalue(progress.get(), row, 1));
        highest = std::max<std::uint64_t>(highest, segment);
    }
    state_.set_database_highest(highest);
    return true;
}

// Days from today on are created ahead, days past the retention dropped.
bool Loader::maintain_partitions() {
    if (!command("SELECT spool_maintain($1::integer, $2::integer)",
                 {std::to_string(config_.retention_days), std::to_string(config_.days_ahead)}))
        return false;
    days_ensured_.clear();
    last_maintenance_ = std::chrono::steady_clock::now();
    return true;
}

// Loads one batch, deletes a loaded segment, or waits for entries. False
// when the database failed.
bool Loader::step() {
    auto listed = list_segments(config_.journal.dir);
    if (auto *error = std::get_if<std::string>(&listed)) {
        journal_log_.log(*error);
        state_.wait_for_stop(std::chrono::milliseconds(1000));
        return true;
    }
    const std::uint64_t open_floor = state_.open_floor();
    const auto published = state_.published();
    for (const SegmentFile &segment : std::get<std::vector<SegmentFile>>(listed)) {
        const bool closed = segment.id < open_floor;
        const auto found = committed_.find(segment.id);
        const std::uint64_t position = found != committed_.end() ? found->second : kSegmentHeaderSize;
        std::uint64_t limit = segment.size;
        if (!closed) limit = published && published->segment_id == segment.id ? published->end : kSegmentHeaderSize;
        if (position >= limit) {
            if (closed && position == segment.size) return delete_segment(segment);
            continue;
        }
        const NextBatch next = next_batch(segment, position, limit, closed);
        // Until the oldest entry reaches the batch age: waking at every
        // append would read the same entries again and again.
        if (next.status == NextBatch::Wait) state_.wait_for_stop(next.young_for);
        if (next.status == NextBatch::Stuck) state_.wait_for_stop(std::chrono::milliseconds(1000));
        if (next.status != NextBatch::Ready) return true;
        LoadCounts counts;
        if (!ensure_days(next.batch.days) || !load(next.batch, counts)) return false;
        committed_[segment.id] = next.batch.end;
        {
            const std::lock_guard lock(progress_mutex_);
            progress_.rows += next.batch.count;
            progress_.counts.stored += counts.stored;
            progress_.counts.repeated += counts.repeated;
            progress_.counts.rejected += counts.rejected;
            progress_.counts.late += counts.late;
        }
        publish_progress();
        backoff_ = std::chrono::milliseconds{0};
        return true;
    }
    const auto seen = published.value_or(JournalState::Published{0, 0});
    state_.wait_for_growth(seen.segment_id, seen.end, std::chrono::milliseconds(200));
    return true;
}

// Up to batch_rows entries from `position`, or why there is no batch yet:
// an open segment holds fewer entries than a batch and none of them is
// older than the batch age (Wait), or the journal cannot be read (Stuck).
Loader::NextBatch Loader::next_batch(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit,
                                     bool closed) {
    NextBatch next;
    if (!buffered(segment, position, limit)) return next;
    Batch &batch = next.batch;
    batch.segment_id = segment.id;
    batch.end = position;
    std::string_view rest = std::string_view(read_buffer_).substr(static_cast<std::size_t>(position - buffer_start_));
    bool read_to_limit = buffer_start_ + read_buffer_.size() == limit;
    std::int64_t oldest = 0;
    while (batch.count < config_.batch_rows && !rest.empty()) {
        const DecodedEntry decoded = decode_entry(rest);
        if (decoded.status == DecodeStatus::Incomplete && !read_to_limit && batch.count == 0) {
            // An entry larger than one read: read it whole.
            if (!read_into_buffer(segment, position, static_cast<std::size_t>(limit - position))) return next;
            rest = read_buffer_;
            read_to_limit = true;
            continue;
        }
        if (decoded.status == DecodeStatus::Incomplete && !read_to_limit) break;  // the rest in the next batch
        if (decoded.status != DecodeStatus::Whole) {
            journal_log_.log("journal segment " + segment.path + " is damaged at offset " + std::to_string(batch.end) +
                             ": loading waits here");
            if (batch.count == 0) return next;
            break;
        }
        if (batch.count == 0) oldest = decoded.entry.received_ns;
        append_stage_row(batch.rows, ++batch.count, decoded.entry);
        if (const auto stamp = record_ts_hint(decoded.entry.record)) {
            const std::string_view day = stamp->substr(0, 10);
            if (std::find(batch.days.begin(), batch.days.end(), day) == batch.days.end()) batch.days.emplace_back(day);
        }
        batch.end += decoded.size;
        rest.remove_prefix(decoded.size);
    }
    const auto age = std::chrono::nanoseconds(wall_clock_ns() - oldest);
    const auto young_for = std::chrono::milliseconds(config_.batch_age_ms) - age;
    const bool wait = !closed && batch.count < config_.batch_rows && young_for.count() > 0;
    next.status = wait ? NextBatch::Wait : NextBatch::Ready;
    next.young_for = std::chrono::ceil<std::chrono::milliseconds>(young_for);
    return next;
}

// Makes the read buffer hold the bytes from `position` on: kept from an
// earlier read while it still holds a good part of a batch, read anew
// otherwise (in chunks: a segment is not read whole per batch).
bool Loader::buffered(const SegmentFile &segment, std::uint64_t position, std::uint64_t limit) {
    const std::uint64_t buffer_end = buffer_start_ + read_buffer_.size();
    const bool holds = buffer_segment_ == segment.id && position >= buffer_start_ && position < buffer_end;
    if (holds && (buffer_end == limit || buffer_end - position >= kReadChunk / 4)) return true;
    return read_into_buffer(segment, position, static_cast<std::size_t>(std::min<std::uint64_t>(limit - position, kReadChunk)));
}

bool Loader::read_into_buffer(const SegmentFile &segment, std::uint64_t position, std::size_t length) {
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
    if (!command("BEGIN")) return false;
    if (!copy_rows(batch.rows)) return false;
    Result loaded(query("SELECT stored, repeated, rejected, late FROM spool_load_stage($1::integer)",
                        {std::to_string(config_.retention_days)}));
    if (!loaded) return false;
    counts = {integer_of(loaded.get(), 0), integer_of(loaded.get(), 1), integer_of(loaded.get(), 2),
              integer_of(loaded.get(), 3)};
    if (!command("INSERT INTO spool_progress AS p (central, segment, position) VALUES ($1, $2, $3)"
                 " ON CONFLICT (central, segment) DO UPDATE SET position = excluded.position, updated = now()",
                 {config_.central_name, std::to_string(batch.segment_id), std::to_string(batch.end)}))
        return false;
    seam_pause("loader_before_commit");
    if (!command("COMMIT")) return false;
    seam_pause("loader_after_commit");
    return true;
}

bool Loader::copy_rows(const std::string &rows) {
    Result started(PQexec(conn_, "COPY spool_stage FROM STDIN"));
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
        disconnect("COPY failed: " + first_line(PQerrorMessage(conn_)));
        return false;
    }
    for (std::size_t at = 0; at < rows.size(); at += kCopyChunk) {
        const std::size_t length = std::min(kCopyChunk, rows.size() - at);
        if (PQputCopyData(conn_, rows.data() + at, static_cast<int>(length)) != 1) break;
        seam_pause("loader_during_copy");
    }
    if (PQputCopyEnd(conn_, nullptr) != 1) {
        disconnect("COPY failed: " + first_line(PQerrorMessage(conn_)));
        return false;
    }
    Result finished(PQgetResult(conn_));
    const bool ok = PQresultStatus(finished.get()) == PGRES_COMMAND_OK;
    while (PGresult *more = PQgetResult(conn_)) PQclear(more);
    if (!ok) disconnect("COPY failed: " + first_line(PQerrorMessage(conn_)));
    return ok;
}

bool Loader::delete_segment(const SegmentFile &segment) {
    if (::unlink(segment.path.c_str()) != 0 && errno != ENOENT) {
        journal_log_.log("cannot delete loaded segment " + segment.path + ": " + os_error_text(OsError{errno}));
        return true;
    }
    state_.space_freed(segment.size);
    // The newest row stays: it keeps the highest id for an emptied directory.
    if (!command("DELETE FROM spool_progress WHERE central = $1 AND segment < $2",
                 {config_.central_name, std::to_string(segment.id)}))
        return false;
    std::erase_if(committed_, [&](const auto &item) { return item.first < segment.id; });
    publish_progress();
    return true;
}

bool Loader::command(const char *sql, std::vector<std::string> params) {
    Result result(query(sql, params));
    return result != nullptr;
}

// Runs `sql`; on failure the session is dropped (a later connection redoes
// whatever was not committed) and nothing is returned.
PGresult *Loader::query(const char *sql, const std::vector<std::string> &params) {
    std::vector<const char *> values;
    for (const auto &param : params) values.push_back(param.c_str());
    PGresult *result = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                    nullptr, 0);
    const auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const std::string error = first_line(PQresultErrorMessage(result));
    PQclear(result);
    disconnect("database: " + (error.empty() ? first_line(PQerrorMessage(conn_)) : error));
    return nullptr;
}

void Loader::back_off() {
    const auto longest = std::chrono::milliseconds(config_.backoff_max_ms);
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, std::max(kFirstBackoff, longest));
    state_.wait_for_stop(backoff_);
}

}  // namespace tervin::central
