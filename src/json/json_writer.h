// The JSON writer: the compact text form, straight from a document into
// memory. Both the result-slot texts and the spool records are written with
// it: write_json is the one writer, the string sink and the spool's record
// buffer are its two destinations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace tervin {

// The room write_json needs for any value of `value`'s document: its text,
// and scratch past the end that the fixed-size stores of strings and
// numbers may write into.
std::size_t json_text_room(JsonView value);

// Writes the text form of `value` at `out`, which has json_text_room(value)
// bytes of room, and returns the end of the text. Checks no bounds itself.
char *write_json(char *out, JsonView value);

// Appends the text form of `value` to `out`.
void append_json(std::string &out, JsonView value);
inline std::string render_json(JsonView value) {
    std::string out;
    append_json(out, value);
    return out;
}
inline std::string render_json(const JsonValue &value) { return render_json(value.view()); }

// Appends `text` as a JSON string (quotes included) to `out`.
void append_json_string(std::string &out, std::string_view text);

}  // namespace tervin
