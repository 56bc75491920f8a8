#include "api/sensor_config.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "common/regular_file.h"
#include "common/utf8.h"
#include "json/json_reader.h"

namespace tervin {
namespace {

constexpr std::string_view kConfigFileName = "vellomar-oss.json";

// SENSOR_CONFIG: empty until the first load stores its document, then
// fixed for the process's life (never freed, so nothing runs at exit). The
// compare-and-swap is the once-guard: the first store wins and publishes
// the complete document; readers never wait on it.
std::atomic<const JsonValue *> SENSOR_CONFIG{nullptr};

JsonValue default_config() {
    JsonObject imports;
    imports.insert("enable", JsonValue::boolean(true));
    imports.insert("fileslist", JsonValue::boolean(true));
    JsonObject config;
    config.insert("enable", JsonValue::boolean(true));
    config.insert("imports", JsonValue::object(std::move(imports)));
    config.insert("mcp", JsonValue::boolean(true));
    return JsonValue::object(std::move(config));
}

// One JSON text that is valid UTF-8, or nothing.
std::optional<JsonValue> read_utf8_json(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    JsonValue value;
    if (read_json(text, Utf8Check::AlreadyValid, value)) return std::nullopt;
    return value;
}

// The top-level string member "config_dir" of the initialization argument.
std::optional<std::string> config_dir_of(const char *config_json) {
    if (config_json == nullptr) return std::nullopt;
    std::optional<JsonValue> argument = read_utf8_json(std::string_view(config_json));
    if (!argument || argument->kind() != JsonKind::Object) return std::nullopt;
    const std::optional<JsonView> dir = argument->as_object().find("config_dir");
    if (!dir || dir->kind() != JsonKind::String) return std::nullopt;
    return std::string(dir->as_string());
}

std::string config_file_path(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    dir += kConfigFileName;
    return dir;
}

JsonValue build_config_document(const char *config_json) {
    if (std::optional<std::string> dir = config_dir_of(config_json)) {
        if (std::optional<std::string> text = read_regular_file(config_file_path(std::move(*dir)))) {
            if (std::optional<JsonValue> document = read_utf8_json(*text)) return std::move(*document);
        }
    }
    return default_config();
}

}  // namespace

void load_sensor_config(const char *config_json) {
    // The argument and the file are read on every call, also when a
    // document is stored already; only the first document is kept.
    auto *document = new JsonValue(build_config_document(config_json));
    const JsonValue *expected = nullptr;
    if (!SENSOR_CONFIG.compare_exchange_strong(expected, document, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
        delete document;  // never published
}

const JsonValue *stored_sensor_config() { return SENSOR_CONFIG.load(std::memory_order_acquire); }

}  // namespace tervin
