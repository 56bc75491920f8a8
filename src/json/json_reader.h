// The JSON reader: exactly one value with optional white space around it,
// at most 127 nested arrays/objects, and an error description with line and
// column for everything it rejects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace tervin {

struct JsonReadError {
    const char *description;  // static text, e.g. "trailing comma"
    std::uint64_t line;
    std::uint64_t column;
};

// "<description> at line <line> column <column>"
std::string json_read_error_text(const JsonReadError &error);

enum class Utf8Check : std::uint8_t {
    PerString,     // bytes of unknown encoding: each decoded string must be valid UTF-8
    AlreadyValid,  // the caller has validated the whole text
};

// Reads one JSON text. On success fills `out` and returns nothing.
std::optional<JsonReadError> read_json(std::string_view text, Utf8Check check, JsonValue &out);

}  // namespace tervin
