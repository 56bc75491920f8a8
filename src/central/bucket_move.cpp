/*
 * Carries out one bucket move as a single command-line run. move_bucket checks that the
 * configuration is sharded and hands a Move to run(). run() first takes a coordinator advisory
 * lock, then drives the steps against the coordinator, the target shard and the source shard in a
 * fixed order. Progress goes to standard output through say(), and any failure ends the run
 * through failed(). The coordinator session lives in the Move and is shared by run() and
 * wait_for_centrals(), while the shard sessions are local to run() and passed to copy_rows(). A
 * rerun picks up from the spool_bucket_move row and from whether the old partition still exists.
 */
#include "central/bucket_move.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "central/database_session.h"

namespace tervin::central {
namespace {

// The coordinator is polled this often while any central still lags behind the new map version.
constexpr auto kPollInterval = std::chrono::milliseconds(500);
// Lagging centrals are listed at most once per this interval, so a long wait prints every five
// seconds rather than on every poll.
constexpr auto kWaitReport = std::chrono::seconds(5);

// Flushes after each line so progress shows at once, even when standard output is a pipe or a
// file.
void say(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Returns 1 so callers can write `return failed(...)` to give the exit status.
int failed(const std::string &text) {
    std::fprintf(stderr, "move-bucket: %s\n", text.c_str());
    return 1;
}

// Linear search by name; nullptr when the configuration lacks the name, which every caller reports
// as an error.
const ShardSetting *shard_named(const CentralConfig &config, const std::string &name) {
    for (const auto &shard : config.shards)
        if (shard.name == name) return &shard;
    return nullptr;
}

// bucket_ holds the bucket number as text because it goes both into query parameters and into the
// partition name, e.g. bucket 7 gives partition_ "spool_event_b7".
class Move {
public:
    Move(const CentralConfig &config, int bucket, std::string to_shard, std::string user)
        : config_(config), bucket_(std::to_string(bucket)), partition_("spool_event_b" + bucket_),
          to_(std::move(to_shard)), user_(std::move(user)) {}

    int run();

private:
    // Connects as user_ under a fixed application name; returns an error text naming `what`, or
    // nothing on success.
    std::optional<std::string> open(DatabaseSession &db, const std::string &conninfo, const std::string &what);
    std::optional<std::string> wait_for_centrals(std::int64_t version);
    std::optional<std::string> copy_rows(DatabaseSession &from, DatabaseSession &to);
    std::string failure(DatabaseSession &db, const std::string &what) { return what + ": " + db.error(); }

    const CentralConfig &config_;
    const std::string bucket_;
    const std::string partition_;
    const std::string to_;
    const std::string user_;
    // run() opens this session, and wait_for_centrals() reuses it afterwards, so run() must open
    // it first; the advisory lock taken on it lasts as long as this connection.
    DatabaseSession coordinator_;
};

std::optional<std::string> Move::open(DatabaseSession &db, const std::string &conninfo, const std::string &what) {
    if (auto error = db.open(conninfo, "tervin-central move-bucket", user_)) return "cannot connect to " + what + ": " + *error;
    return std::nullopt;
}

int Move::run() {
    const ShardSetting *to = shard_named(config_, to_);
    // An unknown target is rejected before any connection is made, so nothing has changed yet.
    if (to == nullptr) return failed("no shard." + to_ + " in the configuration");
    if (auto error = open(coordinator_, config_.coordinator, "the coordinator")) return failed(*error);
    // pg_try_advisory_lock answers at once with true or false instead of waiting, and a
    // session-level lock stays held until the coordinator session closes.
    PgResult locked(coordinator_.query("SELECT pg_try_advisory_lock(hashtext('tervin bucket move'))"));
    if (!locked) return failed(failure(coordinator_, "coordinator"));
    // "t" is PostgreSQL's text form of a boolean true.
    if (std::string_view(PQgetvalue(locked.get(), 0, 0)) != "t") return failed("another move-bucket is running");
    PgResult pending(coordinator_.query("SELECT from_shard, to_shard FROM spool_bucket_move WHERE bucket = $1::integer",
                                        {bucket_}));
    if (!pending) return failed(failure(coordinator_, "coordinator"));
    // With no row the move starts fresh, and an unfinished move of this bucket to the same shard
    // is let through so a rerun resumes it. Only an unfinished move to a different shard stops
    // here.
    if (PQntuples(pending.get()) == 1 && PQgetvalue(pending.get(), 0, 1) != to_)
        return failed("bucket " + bucket_ + " is on its way from shard " + PQgetvalue(pending.get(), 0, 0) +
                      " to shard " + PQgetvalue(pending.get(), 0, 1) + ": finish that move first");

    // 1. The new shard takes the bucket before any record of it can arrive.
    DatabaseSession target;
    if (auto error = open(target, to->conninfo, "shard " + to_)) return failed(*error);
    // This must precede spool_begin_move: once the map names the target, centrals may send the
    // bucket's records there.
    if (!target.command("SELECT spool_add_bucket($1::integer)", {bucket_})) return failed(failure(target, "shard " + to_));

    // 2. The map, and every central switched to it.
    PgResult begun(coordinator_.query("SELECT from_shard, version FROM spool_begin_move($1::integer, $2)", {bucket_, to_}));
    if (!begun) return failed(failure(coordinator_, "coordinator"));
    const std::string from_name = PQgetvalue(begun.get(), 0, 0);
    // A null version means the map already gives the bucket to the target. Step 4 is still carried
    // out before reporting success, and no copy takes place.
    if (PQgetisnull(begun.get(), 0, 1)) {
        if (!coordinator_.command("SELECT spool_point_bucket($1::integer)", {bucket_}))
            return failed(failure(coordinator_, "coordinator"));
        say("bucket " + bucket_ + " is on shard " + to_ + " already");
        return 0;
    }
    const std::int64_t version = integer_of(begun.get(), 0, 1);
    const ShardSetting *from = shard_named(config_, from_name);
    // Failing here leaves the map switched but the rows not yet copied.
    if (from == nullptr) return failed("no shard." + from_name + " in the configuration: the bucket is there now");
    say("bucket " + bucket_ + ": from shard " + from_name + " to shard " + to_ + ", map version " + std::to_string(version));
    // Copying starts only after every central has switched, so no record of the bucket reaches the
    // old shard after its rows are read.
    if (auto error = wait_for_centrals(version)) return failed(*error);

    // 3. The old rows, unless an earlier run of this move got past 5.
    DatabaseSession source;
    if (auto error = open(source, from->conninfo, "shard " + from_name)) return failed(*error);
    // to_regclass yields null for a missing relation instead of raising an error, so this tests
    // whether the old partition still exists.
    PgResult held(source.query("SELECT to_regclass($1) IS NOT NULL", {partition_}));
    if (!held) return failed(failure(source, "shard " + from_name));
    // This is false when an earlier run already dropped the partition in step 5, and then neither
    // the copy nor the drop is repeated.
    const bool still_held = std::string_view(PQgetvalue(held.get(), 0, 0)) == "t";
    if (still_held) {
        if (auto error = copy_rows(source, target)) return failed(*error);
    }

    // 4. and 5. Queries go to the new shard, and the old one lets go.
    if (!coordinator_.command("SELECT spool_point_bucket($1::integer)", {bucket_}))
        return failed(failure(coordinator_, "coordinator"));
    // The drop comes only after the coordinator points at the new shard, which by then holds the
    // copied rows.
    if (still_held && !source.command("SELECT spool_drop_bucket($1::integer)", {bucket_}))
        return failed(failure(source, "shard " + from_name));
    // Deleting the move row is the last step, so any earlier failure leaves the row behind for the
    // check at the start of a rerun.
    if (!coordinator_.command("DELETE FROM spool_bucket_move WHERE bucket = $1::integer", {bucket_}))
        return failed(failure(coordinator_, "coordinator"));
    say("bucket " + bucket_ + " is on shard " + to_);
    return 0;
}

// Polls spool_centrals_behind until it returns no rows, with no time limit. A central that stays
// behind keeps this loop waiting.
std::optional<std::string> Move::wait_for_centrals(std::int64_t version) {
    // Starting at now makes the first list of lagging centrals print on the very first poll.
    auto next_report = std::chrono::steady_clock::now();
    for (;;) {
        PgResult behind(coordinator_.query(
            "SELECT central, at_version, round(extract(epoch FROM now() - seen)) FROM spool_centrals_behind($1::bigint)",
            {std::to_string(version)}));
        if (!behind) return failure(coordinator_, "coordinator");
        if (PQntuples(behind.get()) == 0) break;
        if (std::chrono::steady_clock::now() >= next_report) {
            for (int row = 0; row < PQntuples(behind.get()); ++row)
                say(std::string("waiting for central ") + PQgetvalue(behind.get(), row, 0) + " (at map version " +
                    PQgetvalue(behind.get(), row, 1) + ", seen " + PQgetvalue(behind.get(), row, 2) + " s ago)");
            // E.g. a central first seen lagging at t=0 is listed then, and again at the first poll
            // at or after t=5 s.
            next_report = std::chrono::steady_clock::now() + kWaitReport;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    say("every central has switched to map version " + std::to_string(version));
    return std::nullopt;
}

// Copies the bucket's rows in one transaction of the new shard, with the
// days they need; repeats are absorbed.
std::optional<std::string> Move::copy_rows(DatabaseSession &from, DatabaseSession &to) {
    const std::string where = "shard " + to_;
    // A day is the first ten characters of ts. Empty ts values are excluded because '' does not
    // cast to a PostgreSQL date.
    const std::string days_sql = "SELECT DISTINCT left(ts, 10) FROM " + partition_ + " WHERE ts <> ''";
    PgResult days(from.query(days_sql.c_str()));
    if (!days) return failure(from, "the old shard");
    // Days are created before the BEGIN below, so they remain even if the copy fails.
    for (int row = 0; row < PQntuples(days.get()); ++row)
        if (!to.command("SELECT spool_create_day($1::date)", {PQgetvalue(days.get(), row, 0)})) return failure(to, where);
    const std::string events_out =
        "COPY (SELECT host, file, file_offset, ts, received, record FROM " + partition_ + ") TO STDOUT";
    // bucket_ is the decimal text of an int, so splicing it into the SQL adds only digits and
    // possibly a minus sign.
    const std::string rejected_out = "COPY (SELECT * FROM spool_rejected WHERE spool_bucket_of(host) = " + bucket_ +
                                     ") TO STDOUT";
    // Rows land first in temporary tables dropped at COMMIT, because COPY itself cannot skip
    // conflicting rows while the INSERT ... ON CONFLICT DO NOTHING below can.
    if (!to.command("BEGIN") ||
        !to.command("CREATE TEMPORARY TABLE spool_moving (LIKE spool_event) ON COMMIT DROP") ||
        !to.command("CREATE TEMPORARY TABLE spool_moving_rejected (LIKE spool_rejected) ON COMMIT DROP") ||
        !to.copy_from(from, events_out.c_str(), "COPY spool_moving FROM STDIN") ||
        !to.copy_from(from, rejected_out.c_str(), "COPY spool_moving_rejected FROM STDIN"))
        return failure(to, "copying to " + where);
    // One statement counts both sides: the first column counts all copied rows and the second only
    // newly inserted ones. E.g. a rerun finding 1000 rows already present reports "copied 1000
    // rows ... (0 new ...)".
    PgResult copied(to.query("WITH stored AS (INSERT INTO spool_event SELECT * FROM spool_moving"
                             " ON CONFLICT DO NOTHING RETURNING 1)"
                             " SELECT (SELECT count(*) FROM spool_moving), (SELECT count(*) FROM stored)"));
    // Rejected rows go in within the same transaction, so events and rejected rows are committed
    // together or not at all.
    if (!copied || !to.command("INSERT INTO spool_rejected SELECT * FROM spool_moving_rejected ON CONFLICT DO NOTHING") ||
        !to.command("COMMIT"))
        return failure(to, "copying to " + where);
    say("copied " + std::string(PQgetvalue(copied.get(), 0, 0)) + " rows of bucket " + bucket_ + " (" +
        PQgetvalue(copied.get(), 0, 1) + " new on shard " + to_ + ")");
    return std::nullopt;
}

}  // namespace

// A single-database configuration fails here, before any connection.
int move_bucket(const CentralConfig &config, int bucket, const std::string &to_shard, const std::string &user) {
    if (!is_sharded(config)) return failed("the configuration names no coordinator and shards");
    return Move(config, bucket, to_shard, user).run();
}

}  // namespace tervin::central
