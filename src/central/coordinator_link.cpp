#include "central/coordinator_link.h"

#include <algorithm>
#include <variant>

#include "central/test_seams.h"

namespace tervin::central {
namespace {

constexpr std::chrono::milliseconds kPollInterval{1000};
constexpr std::chrono::milliseconds kFirstBackoff{100};

}  // namespace

CoordinatorLink::CoordinatorLink(const CentralConfig &config, JournalState &state, ShardRouter &router)
    : config_(config), state_(state), router_(router) {
    status_.map_version = router_.newest_version();
}

CoordinatorStatus CoordinatorLink::status() const {
    const std::lock_guard lock(status_mutex_);
    return status_;
}

void CoordinatorLink::run() {
    while (!state_.stopping()) {
        if ((db_.is_open() || connect()) && follow()) {
            backoff_ = std::chrono::milliseconds{0};
            state_.wait_for_stop(kPollInterval);
            continue;
        }
        const auto longest = std::max(kFirstBackoff, std::chrono::milliseconds(config_.backoff_max_ms));
        backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, longest);
        state_.wait_for_stop(backoff_);
    }
    db_.close();
}

bool CoordinatorLink::connect() {
    if (auto error = db_.open(config_.coordinator, "tervin-central " + config_.central_name + " map")) {
        log_.log("cannot connect to the coordinator: " + *error);
        return false;
    }
    return true;
}

void CoordinatorLink::drop(const std::string &why) {
    log_.log("coordinator: " + why);
    db_.close();
    const std::lock_guard lock(status_mutex_);
    status_.connected = false;
}

// One round: the report, then the map. The report comes first so that a
// central is known to the coordinator before it goes by any map: a move
// that changes the map after this central has read it then waits for it,
// and one that changed it before is in what it reads.
bool CoordinatorLink::follow() {
    if (!report_switched()) return false;
    PgResult current = db_.query("SELECT version, buckets, shards FROM spool_current_map()");
    if (!current || PQntuples(current.get()) != 1) {
        drop(current ? "spool_current_map() answered no row" : db_.error());
        return false;
    }
    seam_hold("coordinator_map_read");
    const std::int64_t version = integer_of(current.get(), 0, 0);
    if (version > router_.newest_version().value_or(0)) {
        auto parsed = parse_current_map(version, PQgetvalue(current.get(), 0, 1), PQgetvalue(current.get(), 0, 2));
        std::optional<std::string> problem;
        if (auto *error = std::get_if<std::string>(&parsed)) problem = *error;
        else problem = router_.adopt(std::get<BucketMap>(std::move(parsed)), state_);
        if (problem) map_log_.log("bucket map version " + std::to_string(version) + " not taken: " + *problem);
        else log_line("bucket map version " + std::to_string(version) + " taken");
    }
    const std::lock_guard lock(status_mutex_);
    if (!status_.connected) {
        log_.reset();
        log_line("connected to the coordinator as central \"" + config_.central_name + "\"");
    }
    status_ = {true, router_.newest_version(), switched_};
    return true;
}

// Says the central is there, with the newest map version it has switched
// to; the coordinator keeps the highest it was told.
bool CoordinatorLink::report_switched() {
    const std::int64_t switched = router_.switched_version(switched_);
    PgResult reported(db_.query("SELECT spool_report_central($1, $2)", {config_.central_name, std::to_string(switched)}));
    if (!reported) {
        drop(db_.error());
        return false;
    }
    const std::int64_t now_switched = std::max(switched, integer_of(reported.get(), 0, 0));
    if (now_switched > switched_) log_line("switched to bucket map version " + std::to_string(now_switched));
    switched_ = now_switched;
    return true;
}

}  // namespace tervin::central
