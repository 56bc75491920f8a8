// A sharded central's link to the coordinator (coordinator.sql): every
// second it says the central is there, with the newest map version it has
// switched to (which a bucket's move waits for), and takes a new version
// of the bucket map when there is one (ShardRouter::adopt).
// While the coordinator cannot be reached, the loaders go on by the maps
// in force; only a new map waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "central/central_config.h"
#include "central/central_log.h"
#include "central/database_session.h"
#include "central/journal_state.h"
#include "central/shard_router.h"

namespace tervin::central {

struct CoordinatorStatus {
    bool connected = false;
    std::optional<std::int64_t> map_version;  // the newest map in force here
    std::int64_t switched = 0;                // as the coordinator has it
};

class CoordinatorLink {
public:
    CoordinatorLink(const CentralConfig &config, JournalState &state, ShardRouter &router);
    CoordinatorLink(const CoordinatorLink &) = delete;
    CoordinatorLink &operator=(const CoordinatorLink &) = delete;

    // Follows the map until the journal state asks to stop.
    void run();
    CoordinatorStatus status() const;

private:
    bool connect();
    bool follow();
    bool report_switched();
    void drop(const std::string &why);

    const CentralConfig &config_;
    JournalState &state_;
    ShardRouter &router_;
    DatabaseSession db_;
    mutable std::mutex status_mutex_;
    CoordinatorStatus status_;
    std::int64_t switched_ = 0;
    std::chrono::milliseconds backoff_{0};
    ThrottledLog log_{std::chrono::seconds(10)};
    ThrottledLog map_log_{std::chrono::seconds(60)};
};

}  // namespace tervin::central
