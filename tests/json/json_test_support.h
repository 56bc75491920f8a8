// Small helpers shared by the JSON tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace tervin::testing {

// Reads `text` and fails the test when the reader rejects it.
inline JsonValue read_ok(std::string_view text, Utf8Check check = Utf8Check::PerString) {
    JsonValue value;
    const auto error = read_json(text, check, value);
    EXPECT_FALSE(error.has_value()) << "rejected " << ::testing::PrintToString(std::string(text)) << ": "
                                    << (error ? json_read_error_text(*error) : std::string());
    return value;
}

// The complete error text for `text`, or "accepted".
inline std::string read_error_text(std::string_view text, Utf8Check check = Utf8Check::PerString) {
    JsonValue value;
    const auto error = read_json(text, check, value);
    return error ? json_read_error_text(*error) : std::string("accepted");
}

inline std::string reread_rendered(std::string_view text) { return render_json(read_ok(text)); }

// An object's keys in the order the document holds them.
inline std::vector<std::string> keys_of(const JsonValue &object) {
    std::vector<std::string> keys;
    for (const JsonMemberView member : object.as_object()) keys.emplace_back(member.key);
    return keys;
}

}  // namespace tervin::testing
