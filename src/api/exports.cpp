// The sixteen exported entry points. Each runs its work in at_boundary, so
// that no exception reaches the host, and is the only place where the
// work's outcome becomes a return code and the calling thread's slot
// content.
#include "tervin.h"

#include <optional>
#include <string_view>

#include "api/boundary.h"
#include "api/error_table.h"
#include "api/initialization.h"
#include "api/result_slot.h"
#include "api/runtime_info.h"
#include "api/sensor_config.h"
#include "identity/identity.h"
#include "json/json_writer.h"
#include "spool/event_intake.h"

#define TERVIN_EXPORT extern "C" __attribute__((visibility("default")))

using namespace tervin;

namespace {

const char *hand_out(Context variant, const char **out_text) {
    const char *text = slot_text(variant);
    if (out_text != nullptr) *out_text = text;
    return text;
}

std::int32_t spool_event_text(const char *event_json, std::size_t event_len, std::int32_t *out_status) {
    // No byte is read when event_len is 0, so a null pointer then is the
    // empty text.
    if (event_json == nullptr && event_len != 0)
        return store_error(Error::invalid_arguments("event_json is a null pointer"));
    const std::string_view text = event_len == 0 ? std::string_view() : std::string_view(event_json, event_len);
    if (std::optional<Error> error = spool_event(text)) return store_error(*error);
    if (out_status != nullptr) *out_status = 0;
    store_empty();
    return TERVIN_OK;
}

// The work of the six entry points that do nothing in this edition.
std::int32_t nothing_to_do() { return TERVIN_OK; }

std::int32_t store_sensor_config() {
    const JsonValue *document = stored_sensor_config();
    if (document == nullptr) return store_error(Error::not_initialized());
    store_result(Context::SensorConfig, render_json(*document));
    return TERVIN_OK;
}

}  // namespace

// ----- lifecycle ------------------------------------------------------------

TERVIN_EXPORT int32_t tervin_init(const void * /*reserved*/, const char *config_json) noexcept {
    return at_boundary([&] {
        initialize_library(config_json);
        return TERVIN_OK;
    });
}

TERVIN_EXPORT int32_t tervin_init_forksafe(const void *reserved, const char *config_json) noexcept {
    return tervin_init(reserved, config_json);
}

// ----- events ----------------------------------------------------------------

TERVIN_EXPORT int32_t tervin_event(const char *event_json, size_t event_len,
                                   int32_t *out_status) noexcept {
    return at_boundary([&] { return spool_event_text(event_json, event_len, out_status); });
}

// ----- queries ---------------------------------------------------------------

TERVIN_EXPORT int32_t tervin_get_sensor_config(void) noexcept {
    return at_boundary([] { return store_sensor_config(); });
}

TERVIN_EXPORT int32_t tervin_get_runtime_info(void) noexcept {
    return at_boundary([] {
        store_result(Context::RuntimeInfo, render_json(runtime_info_document()));
        return TERVIN_OK;
    });
}

TERVIN_EXPORT int32_t tervin_get_sensor_id(int64_t *out_id) noexcept {
    return at_boundary([&] {
        if (out_id != nullptr) *out_id = kSensorId;
        return TERVIN_OK;
    });
}

// ----- result slot readers ---------------------------------------------------

TERVIN_EXPORT const char *tervin_last_error_msg(const char **out_text) noexcept {
    return at_boundary([&] { return hand_out(Context::ErrorMsg, out_text); });
}

TERVIN_EXPORT const char *tervin_last_sensor_config(const char **out_text) noexcept {
    return at_boundary([&] { return hand_out(Context::SensorConfig, out_text); });
}

TERVIN_EXPORT const char *tervin_last_runtime_info(const char **out_text) noexcept {
    return at_boundary([&] { return hand_out(Context::RuntimeInfo, out_text); });
}

TERVIN_EXPORT const char *tervin_last_modification(const char **out_text) noexcept {
    return at_boundary([&] { return hand_out(Context::Modification, out_text); });
}

// ----- entry points that do nothing in this edition ------------------------

TERVIN_EXPORT int32_t tervin_poll(void) noexcept { return at_boundary(nothing_to_do); }
TERVIN_EXPORT int32_t tervin_run(void) noexcept { return at_boundary(nothing_to_do); }
TERVIN_EXPORT int32_t tervin_reset(void) noexcept { return at_boundary(nothing_to_do); }
TERVIN_EXPORT int32_t tervin_tracing_stderr(void) noexcept { return at_boundary(nothing_to_do); }
TERVIN_EXPORT int32_t tervin_tracing_file(void) noexcept { return at_boundary(nothing_to_do); }
TERVIN_EXPORT int32_t tervin_tracing_log(void) noexcept { return at_boundary(nothing_to_do); }
