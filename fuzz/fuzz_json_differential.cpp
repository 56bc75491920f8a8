// Differential fuzz target: the library's reader and writer against the
// engine they replaced (tests/json/reference_json), which serves as the
// specification of every behaviour that no test spells out, such as which
// of two faults in one string is reported.
//
// For every input and both UTF-8 modes the two must agree on the verdict;
// on a rejection on the description, line and column; on an acceptance on
// the rendered text, byte for byte. The library reads through a per-thread
// arena that lives from input to input, as an event's does, and through an
// owning document. Every disagreement traps, which libFuzzer reports as a
// crash with the input saved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/reference_json/reference_json.h"

namespace {

void require(bool holds, const char *property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_json_differential: disagreement: %s\n", property);
        __builtin_trap();
    }
}

tervin::reference::Utf8Check reference_mode(tervin::Utf8Check check) {
    return check == tervin::Utf8Check::PerString ? tervin::reference::Utf8Check::PerString
                                                 : tervin::reference::Utf8Check::AlreadyValid;
}

void compare(std::string_view text, tervin::Utf8Check check, tervin::JsonArena &arena) {
    tervin::reference::JsonValue expected;
    const std::optional<tervin::reference::JsonReadError> expected_error =
        tervin::reference::read_json(text, reference_mode(check), expected);
    const std::optional<tervin::JsonReadError> error = arena.read(text, check);

    require(expected_error.has_value() == error.has_value(), "verdict");
    if (error) {
        require(std::strcmp(expected_error->description, error->description) == 0, "error description");
        require(expected_error->line == error->line, "error line");
        require(expected_error->column == error->column, "error column");
        return;
    }
    const std::string expected_text = tervin::reference::render_json(expected);
    require(tervin::render_json(arena.root()) == expected_text, "rendered text (arena)");

    tervin::JsonValue owned;
    require(!tervin::read_json(text, check, owned).has_value(), "verdict (owning document)");
    require(tervin::render_json(owned) == expected_text, "rendered text (owning document)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Reused from input to input, as a thread's event arena is from event
    // to event.
    static tervin::JsonArena arena;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    compare(text, tervin::Utf8Check::PerString, arena);
    compare(text, tervin::Utf8Check::AlreadyValid, arena);
    arena.release_above(1 << 20);
    return 0;
}
