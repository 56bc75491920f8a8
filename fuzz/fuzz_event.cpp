// Fuzz target for tervin_event, called with arbitrary bytes exactly as a
// host calls it, spooling into a temporary HOME of this process's own.
//
// Code 0 must mean exactly one new whole line in the thread's current spool
// file: a record {"event": ..., "ts": ...} whose event reads back to the
// value the input reads as (doubles within 2 ulp, since the reader's
// decimal rule is not correctly rounded), a well-formed timestamp, status 0
// and an empty result slot. Any other code must be 2 with the reader's own
// message, leave the file and the generation as they were and status
// untouched. A broken property traps, which libFuzzer reports as a crash
// with the input saved.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_value.h"
#include "spool/spool_generation.h"
#include "spool/spool_paths.h"
#include "spool/thread_ids.h"
#include "tervin.h"

namespace tervin {
namespace {

constexpr std::uint64_t kMaxRereadUlps = 2;
constexpr std::int32_t kUntouched = 7;

void require(bool holds, const char *property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_event: broken property: %s\n", property);
        __builtin_trap();
    }
}

std::string g_home;

void remove_home() {
    std::error_code ignored;
    std::filesystem::remove_all(g_home, ignored);
}

std::string current_file() {
    const ProcessThreadIds ids = current_ids();
    return spool_file_path(g_home + "/.vellomar/event-spool", ids.pid, ids.tid, test_only::current_generation());
}

std::uint64_t size_of(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The bytes of `path` from `offset` to its end.
std::string read_from(const std::string &path, std::uint64_t offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0, "the spool file can be opened");
    std::string bytes(size_of(path) - offset, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    require(got == static_cast<ssize_t>(bytes.size()), "the spool file can be read");
    return bytes;
}

std::uint64_t ulps_apart(double a, double b) {
    const auto x = std::bit_cast<std::uint64_t>(std::fabs(a));
    const auto y = std::bit_cast<std::uint64_t>(std::fabs(b));
    return x > y ? x - y : y - x;
}

bool same_event(JsonView a, JsonView b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JsonKind::Double:
        return std::signbit(a.as_double()) == std::signbit(b.as_double()) &&
               ulps_apart(a.as_double(), b.as_double()) <= kMaxRereadUlps;
    case JsonKind::Array: {
        const JsonArrayView x = a.as_array();
        const JsonArrayView y = b.as_array();
        if (x.size() != y.size()) return false;
        for (auto p = x.begin(), q = y.begin(); p != x.end(); ++p, ++q)
            if (!same_event(*p, *q)) return false;
        return true;
    }
    case JsonKind::Object: {
        const JsonObjectView x = a.as_object();
        const JsonObjectView y = b.as_object();
        if (x.size() != y.size()) return false;
        for (auto p = x.begin(), q = y.begin(); p != x.end(); ++p, ++q) {
            const JsonMemberView m = *p;
            const JsonMemberView n = *q;
            if (m.key != n.key || !same_event(m.value, n.value)) return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

// YYYY-MM-DDTHH:MM:SS, a fraction of 0, 3, 6 or 9 digits, +00:00.
bool is_timestamp(std::string_view ts) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
    if (ts.size() < kShape.size() + 6 || ts.substr(ts.size() - 6) != "+00:00") return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const bool digit = ts[i] >= '0' && ts[i] <= '9';
        if (kShape[i] == 'd' ? !digit : ts[i] != kShape[i]) return false;
    }
    const std::string_view fraction = ts.substr(kShape.size(), ts.size() - kShape.size() - 6);
    if (fraction.empty()) return true;
    if (fraction[0] != '.' || (fraction.size() != 4 && fraction.size() != 7 && fraction.size() != 10)) return false;
    return fraction.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// The line is {"event":<event>,"ts":"<timestamp>"} exactly. The event is
// read on its own: an event nested as deep as the reader allows is one
// level deeper inside its record.
void check_record(std::string_view bytes, std::string_view input) {
    constexpr std::string_view kHead = "{\"event\":";
    constexpr std::string_view kTsHead = ",\"ts\":\"";
    constexpr std::string_view kTail = "\"}\n";
    require(!bytes.empty() && bytes.back() == '\n', "code 0 leaves a whole line");
    require(bytes.find('\n') == bytes.size() - 1, "code 0 adds exactly one line");
    require(bytes.starts_with(kHead) && bytes.ends_with(kTail), "the record is an object of event and ts");
    const std::size_t ts_head = bytes.rfind(kTsHead);
    require(ts_head != std::string_view::npos && ts_head >= kHead.size(), "the record has a ts");
    const std::size_t ts_start = ts_head + kTsHead.size();
    require(is_timestamp(bytes.substr(ts_start, bytes.size() - kTail.size() - ts_start)), "ts is a UTC timestamp");

    JsonValue spooled;
    require(!read_json(bytes.substr(kHead.size(), ts_head - kHead.size()), Utf8Check::PerString, spooled),
            "the spooled event reads as JSON");
    JsonValue original;
    require(!read_json(input, Utf8Check::PerString, original), "an accepted event reads as JSON");
    require(same_event(original.view(), spooled.view()), "the spooled event reads back as the input's value");
}

void check_rejection(std::int32_t code, std::string_view input) {
    require(code == TERVIN_INVALID_ARGUMENTS, "a failed event is an invalid one (the spool is writable)");
    JsonValue ignored;
    const std::optional<JsonReadError> error = read_json(input, Utf8Check::PerString, ignored);
    require(error.has_value(), "a rejected event is one the reader rejects");
    const char *message = tervin_last_error_msg(nullptr);
    require(message != nullptr && message == "Invalid arguments: " + json_read_error_text(*error),
            "the message is the reader's");
}

}  // namespace
}  // namespace tervin

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    using namespace tervin;
    namespace fs = std::filesystem;
    const char *tmp = std::getenv("TMPDIR");
    const fs::path parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // libFuzzer often ends a run with _Exit, which skips atexit: the HOMEs
    // of runs whose process is gone are removed here instead.
    constexpr std::string_view kPrefix = "tervin-fuzz-event-";
    std::error_code ignored;
    for (const fs::directory_entry &entry : fs::directory_iterator(parent, ignored)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ignored);
    }
    g_home = (parent / (std::string(kPrefix) + std::to_string(::getpid()))).string();
    fs::remove_all(g_home, ignored);
    if (!fs::create_directory(g_home, ignored)) std::abort();
    ::setenv("HOME", g_home.c_str(), 1);
    std::atexit(remove_home);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tervin;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::uint32_t generation = test_only::current_generation();
    const std::string file = current_file();
    const std::uint64_t size_before = size_of(file);

    std::int32_t status = kUntouched;
    const std::int32_t code = tervin_event(input.data(), input.size(), &status);

    if (code == TERVIN_OK) {
        require(status == 0, "code 0 sets status 0");
        require(tervin_last_error_msg(nullptr) == nullptr, "code 0 empties the result slot");
        // A rollover moves the record to the next generation's new file.
        const bool rolled_over = test_only::current_generation() != generation;
        require(!rolled_over || size_before >= 1'048'576, "only a full file rolls over");
        check_record(rolled_over ? read_from(current_file(), 0) : read_from(file, size_before), input);
    } else {
        require(status == kUntouched, "a failure leaves status untouched");
        require(test_only::current_generation() == generation, "a failure leaves the generation");
        require(size_of(file) == size_before, "a failure leaves the file as it was");
        check_rejection(code, input);
    }
    return 0;
}
