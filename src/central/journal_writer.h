// Appends received records to the journal. An append returns only once
// its entry is whole in the journal: while the disk is full, a write fails
// or the journal is at its size limit, it cuts back what it wrote, waits
// and tries again, for as long as it takes. The caller acknowledges the
// record to its sender only after that, so a record is either journaled
// or sent again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "central/central_log.h"
#include "central/journal_format.h"
#include "central/journal_state.h"

namespace tervin::central {

struct JournalSettings {
    std::string dir;
    std::uint64_t max_bytes = 1ull << 30;
    std::uint64_t segment_bytes = 64ull << 20;
    // fdatasync before an append returns: survives a crash of the machine,
    // not just of the daemon.
    bool sync = false;
};

class JournalWriter {
public:
    JournalWriter(JournalSettings settings, JournalState &state);
    ~JournalWriter();
    JournalWriter(const JournalWriter &) = delete;
    JournalWriter &operator=(const JournalWriter &) = delete;

    // Scans the directory at start: cuts the newest segment's torn tail,
    // counts the bytes held, and picks the next segment id. Returns the
    // text of what went wrong, if anything did.
    std::optional<std::string> open_directory();

    // Returns once the entry is whole in the journal, or when the daemon
    // stops (false: not journaled, and the caller must not acknowledge).
    bool append(const JournalEntry &entry);

private:
    bool ensure_room(std::size_t size);
    bool open_next_segment();
    bool write_entry_once();
    void close_segment();
    void back_off(const std::string &what);

    JournalSettings settings_;
    JournalState &state_;
    std::optional<std::uint64_t> next_id_;  // unknown while the directory was empty
    int fd_ = -1;
    std::uint64_t open_id_ = 0;
    std::uint64_t end_ = 0;
    std::string buffer_;
    std::chrono::milliseconds backoff_{0};
    ThrottledLog trouble_log_{std::chrono::seconds(10)};
};

}  // namespace tervin::central
