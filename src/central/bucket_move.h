// `tervin-central move-bucket BUCKET SHARD`: moves one bucket of a
// sharded store to another shard without losing or doubling a record, in
// steps that can all be run again when a move was interrupted:
//
//   1. the new shard takes the bucket (an empty partition);
//   2. the coordinator's map gives the bucket to the new shard, and the
//      move waits until every central has switched to that map version:
//      from then on no record of the bucket reaches the old shard;
//   3. the bucket's rows (and its rejected rows) are copied from the old
//      shard to the new one, where the unique key absorbs what the new
//      shard already has;
//   4. the coordinator's partition of the bucket points at the new shard;
//   5. the old shard drops the bucket.
//
// Between 2 and 4 queries through the coordinator do not see the bucket's
// records since the switch; afterwards they see all of them.
#pragma once

#include <string>

#include "central/central_config.h"

namespace tervin::central {

// Prints each step on standard output; returns the exit status. `user`,
// when given, is the role to connect as (the databases' owner), instead of
// the connection strings' own.
int move_bucket(const CentralConfig &config, int bucket, const std::string &to_shard, const std::string &user);

}  // namespace tervin::central
