/*
 * Implements JournalState: every member reads or writes its fields under the one mutex, and each
 * setter that a waiter depends on releases the lock before it notifies its condition variable. The
 * waits with a predicate also test stopping_, and request_stop() notifies all four condition
 * variables, so a stop ends them early.
 */
#include "central/journal_state.h"

namespace tervin::central {

void JournalState::set_open_floor(std::uint64_t floor) {
    const std::lock_guard lock(mutex_);
    open_floor_ = floor;
}

std::uint64_t JournalState::open_floor() const {
    const std::lock_guard lock(mutex_);
    return open_floor_;
}

// The segment and its end are replaced together under the lock, so a reader never sees the id of
// one segment paired with the end of another.
void JournalState::publish_end(std::uint64_t segment_id, std::uint64_t end) {
    {
        const std::lock_guard lock(mutex_);
        published_ = Published{segment_id, end};
    }
    grown_.notify_all();
}

std::optional<JournalState::Published> JournalState::published() const {
    const std::lock_guard lock(mutex_);
    return published_;
}

void JournalState::wait_for_growth(std::uint64_t segment_id, std::uint64_t seen_end,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns when stopping, when another segment id is published, or when the end passed
    // seen_end. E.g. seen (5, 4096) keeps waiting on {5, 4096} and wakes on {5, 4200} or {6, 32}.
    // A timeout also returns, with no result.
    grown_.wait_for(lock, timeout, [&] {
        return stopping_ || (published_ && (published_->segment_id != segment_id || published_->end > seen_end));
    });
}

void JournalState::add_used(std::int64_t bytes) {
    const std::lock_guard lock(mutex_);
    // The delta is signed, so a negative count lowers the total.
    used_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(used_) + bytes);
}

std::uint64_t JournalState::used() const {
    const std::lock_guard lock(mutex_);
    return used_;
}

void JournalState::space_freed(std::uint64_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        // Clamped at zero: freeing 100 bytes with 60 counted leaves 0, not a wrapped value.
        used_ = bytes > used_ ? 0 : used_ - bytes;
    }
    freed_.notify_all();
}

void JournalState::wait_for_space(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // No predicate: it returns on any notify, spurious wake-up or timeout, and the caller checks
    // used() again itself.
    freed_.wait_for(lock, timeout);
}

void JournalState::set_database_highest(std::uint64_t segment_id) {
    {
        const std::lock_guard lock(mutex_);
        database_highest_ = segment_id;
    }
    database_known_.notify_all();
}

std::optional<std::uint64_t> JournalState::wait_database_highest(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    database_known_.wait_for(lock, timeout, [&] { return stopping_ || database_highest_.has_value(); });
    return database_highest_;
}

void JournalState::request_stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    grown_.notify_all();
    freed_.notify_all();
    database_known_.notify_all();
    stop_requested_.notify_all();
}

void JournalState::wait_for_stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    stop_requested_.wait_for(lock, timeout, [&] { return stopping_; });
}

bool JournalState::stopping() const {
    const std::lock_guard lock(mutex_);
    return stopping_;
}

}  // namespace tervin::central
