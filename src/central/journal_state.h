// What the receiving thread and the loader share about the journal: which
// segment ids may still be appended to, how far the open segment's whole
// entries reach, the bytes the journal holds, and the highest segment id
// that the database knows of. Every wait here releases the mutex, so a
// receiver waiting for space never holds what the loader needs to free it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tervin::central {

class JournalState {
public:
    // Segments with an id below the floor are closed: never appended to
    // again. The writer raises the floor before it creates a segment.
    void set_open_floor(std::uint64_t floor);
    std::uint64_t open_floor() const;

    // The open segment and the end of its last whole entry.
    void publish_end(std::uint64_t segment_id, std::uint64_t end);
    struct Published {
        std::uint64_t segment_id;
        std::uint64_t end;
    };
    std::optional<Published> published() const;
    // Waits until the open segment grows past `seen_end` (or another opens),
    // at most `timeout`.
    void wait_for_growth(std::uint64_t segment_id, std::uint64_t seen_end, std::chrono::milliseconds timeout);

    void add_used(std::int64_t bytes);
    std::uint64_t used() const;
    // Called by the loader after it deleted a segment.
    void space_freed(std::uint64_t bytes);
    void wait_for_space(std::chrono::milliseconds timeout);

    void set_database_highest(std::uint64_t segment_id);
    // The database's highest segment id, once the loader has read it.
    std::optional<std::uint64_t> wait_database_highest(std::chrono::milliseconds timeout);

    // What the status reports: entries appended since start, and since
    // when (ns since the epoch, 0: not) the receiver waits to append.
    std::atomic<std::uint64_t> appended{0};
    std::atomic<std::int64_t> waiting_since_ns{0};

    void request_stop();
    bool stopping() const;
    // Sleeps for `timeout`, or less when a stop is requested.
    void wait_for_stop(std::chrono::milliseconds timeout);

private:
    mutable std::mutex mutex_;
    std::condition_variable grown_;
    std::condition_variable freed_;
    std::condition_variable database_known_;
    std::condition_variable stop_requested_;
    std::uint64_t open_floor_ = 0;
    std::optional<Published> published_;
    std::uint64_t used_ = 0;
    std::optional<std::uint64_t> database_highest_;
    bool stopping_ = false;
};

}  // namespace tervin::central
