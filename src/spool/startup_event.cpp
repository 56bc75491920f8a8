#include "spool/startup_event.h"

#include <unistd.h>

#include "common/utf8.h"
#include "identity/identity.h"
#include "spool/spool_paths.h"
#include "spool/thread_ids.h"

namespace tervin {
namespace {

JsonValue startup_meta() {
    JsonObject meta;
    meta.insert("name", JsonValue::string("sensor_startup"));
    meta.insert("type", JsonValue::string("sensor_lifecycle"));
    meta.insert("origin", JsonValue::string("vellopython"));
    meta.insert("sensor_id", JsonValue::signed_integer(kSensorId));
    meta.insert("source_event_id", JsonValue::unsigned_integer(0));
    meta.insert("component_id", JsonValue::string(component_id()));
    return JsonValue::object(std::move(meta));
}

// The target of /proc/self/exe, or nothing when it cannot be read. readlink
// does not say when it cut the path short, so a result that fills the
// buffer is read again into a larger one.
std::optional<std::string> executable_path() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

JsonValue sensor_startup_event() {
    JsonObject event;
    event.insert("meta", startup_meta());
    event.insert("pid", JsonValue::unsigned_integer(current_ids().pid));
    if (std::optional<std::string> path = executable_path(); path && is_valid_utf8(*path))
        event.insert("file_path", JsonValue::string(std::move(*path)));
    if (const std::string *name = principal()) event.insert("principal", JsonValue::string(*name));
    return JsonValue::object(std::move(event));
}

std::optional<AppendFailure> spool_sensor_startup(const SpoolDir &dir) {
    // The identity values are computed before the file is opened, also when
    // the record then cannot be written.
    const JsonValue event = sensor_startup_event();
    const ProcessThreadIds ids = current_ids();
    std::string file;
    dir.file_name(file, ids.pid, ids.tid, 0);
    return append_spool_record(dir.at(), file, event.view());
}

}  // namespace tervin
