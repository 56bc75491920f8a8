// The JSON reader: exactly one value with optional white space around it,
// at most 127 nested arrays/objects, and an error description with line and
// column for everything it rejects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace json_detail {
// An object member while its object is read: the first eight bytes of its
// key as a big-endian number (zero-padded), which decides most comparisons,
// the place of its key's slot and its place on the member stack.
struct MemberEntry {
    std::uint64_t prefix;
    std::uint32_t key_slot;
    std::uint32_t position;
};

// The order that sorted the last object of each size up to kLargest
// members, as places in the order they were read. Objects of one shape
// repeat in most documents (the records of a list, the events of a
// stream), and their keys come in the same order each time: the reader
// tries the remembered order before it sorts.
struct MemberOrders {
    static constexpr std::size_t kLargest = 64;
    // kLargest places per size, made at the first use.
    std::vector<std::uint8_t> places;
    // Bit n - 1 set: `places` holds an order for n members.
    std::uint64_t known = 0;
};
}  // namespace json_detail

// Where one thread reads its documents: the storage of the last document
// read and the reader's scratch, kept with their capacity for the next
// read, so that a steady stream of similar documents allocates nothing.
//
// A string without escapes stays a view of the text it was read from: the
// text must outlive every use of root().
class JsonArena {
public:
    // Reads one JSON text, replacing the arena's document. On error the
    // arena holds no document.
    std::optional<JsonReadError> read(std::string_view text, Utf8Check check);

    // The document's value; only after a successful read.
    JsonView root() const { return JsonView(&storage_, storage_.slots.data()); }

    // Gives the memory back when it has grown past `keep` bytes, so that one
    // large document does not pin memory for the rest of the thread's life.
    void release_above(std::size_t keep);

private:
    json_detail::Storage storage_;
    std::vector<json_detail::MemberEntry> members_;
    json_detail::MemberOrders orders_;
};

// Reads one JSON text into a document of its own. On success fills `out`
// and returns nothing; on error leaves `out` alone.
std::optional<JsonReadError> read_json(std::string_view text, Utf8Check check, JsonValue &out);

}  // namespace tervin
