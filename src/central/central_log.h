// One-line messages of the daemon on standard error (the service manager
// stores and stamps them). Nothing here ever prints the connection string.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace tervin::central {

void log_line(std::string_view text);

// Logs a repeating condition once, then at most once per `interval`, with
// how many times it recurred in between: a full disk must not flood the log.
class ThrottledLog {
public:
    explicit ThrottledLog(std::chrono::seconds interval) : interval_(interval) {}
    void log(std::string_view text);
    // The condition has passed: the next occurrence is logged at once.
    void reset();

private:
    std::mutex mutex_;
    std::chrono::seconds interval_;
    std::chrono::steady_clock::time_point last_{};
    bool active_ = false;
    unsigned long suppressed_ = 0;
};

}  // namespace tervin::central
