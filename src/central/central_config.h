// tervin-central's one configuration file: "key = value" lines, "#"
// comments, blank lines. Sizes take a k, m or g suffix (powers of 1024).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "central/journal_writer.h"

namespace tervin::central {

// One database of a sharded store: its name in the coordinator's bucket
// map (a lower-case identifier) and the libpq connection string this
// central loads it with.
struct ShardSetting {
    std::string name;
    std::string conninfo;
};

struct CentralConfig {
    std::string listen_address = "127.0.0.1";
    std::string listen_port = "2514";
    // The largest RELP frame taken whole; a larger one is cut.
    std::uint64_t max_frame_bytes = 1100 * 1024;
    JournalSettings journal;
    // libpq connection strings. They may hold a password, so they are never
    // logged or shown; a password file (PGPASSFILE) keeps it out of here.
    // Either one database, or a coordinator (which holds the bucket map)
    // and the shards ("shard.<name> = ..." lines).
    std::string database;
    std::string coordinator;
    std::vector<ShardSetting> shards;
    std::string central_name;
    std::uint32_t batch_rows = 5000;
    std::uint32_t batch_age_ms = 200;
    std::uint32_t retention_days = 30;
    std::uint32_t days_ahead = 2;
    std::uint32_t backoff_max_ms = 10000;
    std::uint32_t status_interval_s = 60;
};

// The configuration, or a one-line error naming the file and line.
std::variant<CentralConfig, std::string> parse_central_config(const std::string &text, const std::string &file_name);
std::variant<CentralConfig, std::string> read_central_config(const std::string &path);

bool is_sharded(const CentralConfig &config);

// What is wrong with a parsed configuration as a whole, if anything.
std::string config_problem(const CentralConfig &config);

}  // namespace tervin::central
