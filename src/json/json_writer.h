// The JSON writer: the compact text form, appended to a growing buffer.
// Both the result-slot texts and the spool records are written with it.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace tervin {

// Appends the text form of `value` to `out`.
void append_json(std::string &out, const JsonValue &value);
// Appends `text` as a JSON string (quotes included) to `out`.
void append_json_string(std::string &out, std::string_view text);

inline std::string render_json(const JsonValue &value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace tervin
