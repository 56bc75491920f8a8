/*
 * Writes the daemon's messages to standard error as whole prefixed lines. ThrottledLog thins out a
 * repeating condition, with one mutex shared by log() and reset().
 */
#include "central/central_log.h"

#include <unistd.h>

#include "common/system_calls.h"

namespace tervin::central {

void log_line(std::string_view text) {
    std::string line = "tervin-central: ";
    line.append(text).push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = write_retrying(STDERR_FILENO, rest.data(), rest.size());
        // On an error or a zero-byte write, the rest of the line is dropped and nothing reports
        // it.
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ThrottledLog::log(std::string_view text) {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The first call after construction or after reset() logs at once.
    if (active_ && now - last_ < interval_) {
        ++suppressed_;
        return;
    }
    std::string line(text);
    if (suppressed_ > 0) line += " (" + std::to_string(suppressed_) + " more times since the last report)";
    log_line(line);
    active_ = true;
    last_ = now;
    suppressed_ = 0;
}

void ThrottledLog::reset() {
    const std::lock_guard lock(mutex_);
    active_ = false;
    suppressed_ = 0;
}

}  // namespace tervin::central
