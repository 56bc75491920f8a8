// The JSON engine as it was before the flat document: a std::variant tree,
// a recursive reader onto two value stacks and a writer into std::string.
// Test-only: the differential fuzz target and the reader tests hold the
// library's reader and writer to it (verdict, description, line, column and
// output text), so that no behaviour that no test pins can drift. Nothing of
// it reaches the library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tervin::reference {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// Members with unique keys in ascending byte order (memcmp order: a prefix
// sorts first, upper-case ASCII before lower-case).
class JsonObject {
public:
    // Special members are defined below JsonMember: the vector's members are
    // constexpr, and clang instantiates them on sight, which needs the
    // complete member type.
    JsonObject() noexcept;
    JsonObject(const JsonObject &);
    JsonObject(JsonObject &&) noexcept;
    JsonObject &operator=(const JsonObject &);
    JsonObject &operator=(JsonObject &&) noexcept;
    ~JsonObject();

    // Builds an object from members in any order, moving each member out of
    // `members` once; a repeated key keeps the value of its last occurrence.
    // Sorts once, which is what the reader wants for an object of n members
    // (n log n instead of n^2 inserts).
    static JsonObject from_members(std::span<JsonMember> members);

    // Adds a member, or replaces the value of the member with that key.
    void insert(std::string key, JsonValue value);
    const JsonValue *find(std::string_view key) const;

    std::size_t size() const;
    bool empty() const;
    std::vector<JsonMember>::const_iterator begin() const;
    std::vector<JsonMember>::const_iterator end() const;

    friend bool operator==(const JsonObject &, const JsonObject &);

private:
    std::vector<JsonMember> members_;
};

enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Negative, Double, String, Array, Object };

// Built only through the builders named by their kind (JsonValue::boolean,
// ::string, ...): no constructor takes a bool, an integer or a pointer, so
// obj.insert("n", 1) or a stray pointer is a compile error instead of a
// silent `true`.
class JsonValue {
public:
    JsonValue() noexcept = default;  // null
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
    JsonValue(T &&) = delete;

    static JsonValue null() noexcept { return JsonValue(); }
    static JsonValue boolean(bool b) noexcept { return JsonValue(kFrom, Data(std::in_place_index<1>, b)); }
    template <typename T>
    static JsonValue boolean(T) = delete;  // only a bool: not an int, not a pointer
    // Integers pick their kind by sign: 0 and up are Unsigned, below 0 Negative.
    static JsonValue unsigned_integer(std::uint64_t u) { return JsonValue(kFrom, Data(std::in_place_index<2>, u)); }
    static JsonValue signed_integer(std::int64_t i);
    static JsonValue number(double d) { return JsonValue(kFrom, Data(std::in_place_index<4>, d)); }
    static JsonValue string(std::string s) { return JsonValue(kFrom, Data(std::in_place_index<5>, std::move(s))); }
    static JsonValue string(std::nullptr_t) = delete;
    static JsonValue array(JsonArray a) { return JsonValue(kFrom, Data(std::in_place_index<6>, std::move(a))); }
    static JsonValue object(JsonObject o) { return JsonValue(kFrom, Data(std::in_place_index<7>, std::move(o))); }

    JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
    bool is_null() const { return kind() == JsonKind::Null; }

    // Accessors; calling one for another kind is a broken invariant.
    bool as_bool() const { return std::get<1>(data_); }
    std::uint64_t as_unsigned() const { return std::get<2>(data_); }
    std::int64_t as_negative() const { return std::get<3>(data_); }
    double as_double() const { return std::get<4>(data_); }
    const std::string &as_string() const { return std::get<5>(data_); }
    const JsonArray &as_array() const { return std::get<6>(data_); }
    const JsonObject &as_object() const { return std::get<7>(data_); }
    JsonArray &as_array() { return std::get<6>(data_); }
    JsonObject &as_object() { return std::get<7>(data_); }

    // Structural equality; doubles compare with ==, so -0.0 equals 0.0.
    friend bool operator==(const JsonValue &, const JsonValue &);

private:
    using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string,
                              JsonArray, JsonObject>;
    // The builders' way in; a tag keeps it apart from the deleted template.
    struct From {};
    static constexpr From kFrom{};
    JsonValue(From, Data d) : data_(std::move(d)) {}
    Data data_;
};

struct JsonMember {
    std::string key;
    JsonValue value;
    friend bool operator==(const JsonMember &, const JsonMember &) = default;
};

inline JsonObject::JsonObject() noexcept = default;
inline JsonObject::JsonObject(const JsonObject &) = default;
inline JsonObject::JsonObject(JsonObject &&) noexcept = default;
inline JsonObject &JsonObject::operator=(const JsonObject &) = default;
inline JsonObject &JsonObject::operator=(JsonObject &&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline std::vector<JsonMember>::const_iterator JsonObject::begin() const { return members_.begin(); }
inline std::vector<JsonMember>::const_iterator JsonObject::end() const { return members_.end(); }
// Inline, so that they are emitted only where something compares documents:
// the tests do, the library does not.
inline bool operator==(const JsonObject &a, const JsonObject &b) { return a.members_ == b.members_; }
inline bool operator==(const JsonValue &a, const JsonValue &b) { return a.data_ == b.data_; }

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

// Appends the text form of `value` to `out`.
void append_json(std::string &out, const JsonValue &value);
// Appends `text` as a JSON string (quotes included) to `out`.
void append_json_string(std::string &out, std::string_view text);

inline std::string render_json(const JsonValue &value) {
    std::string out;
    append_json(out, value);
    return out;
}

}  // namespace tervin::reference
