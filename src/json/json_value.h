// src/json: the JSON engine (document, reader, writer, number text); includes src/common only.
//
// This header: the flat document. A document is one array of 16-byte slots
// in pre-order (a container's slot, then its children's), an array of
// object index entries, and the bytes of the strings that had to be
// decoded. Nothing is allocated per value: reading an event fills the
// arrays of a per-thread arena that keeps its capacity from event to event.
//
// An object's members stay on the slots in the order they were read; its
// index entries name them in ascending byte order of their keys, the last
// occurrence of a repeated key only, so rendering and lookups never sort.
//
// Two ways to hold a document:
// - JsonView: read access to a value of any document, borrowed. A document
//   read by JsonArena may point into the text it was read from.
// - JsonValue: a document that owns all of its bytes and can be copied,
//   kept and read from any thread (the configuration, the runtime info, the
//   startup event). Built only through the builders named by their kind.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tervin {

enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Negative, Double, String, Array, Object };

namespace json_detail {

// One value. `tag` holds the kind in its low bits, a string's "needs
// escaping" mark, and above bit 8 a string's length or a container's count
// of elements (an object's: of kept members). `payload` holds a number's
// bits, a string's address, or for a container the number of slots of its
// subtree (itself included, bits 0..31) and an object's first index entry
// (bits 32..63).
struct Slot {
    std::uint64_t tag;
    std::uint64_t payload;
};

inline constexpr std::uint64_t kKindMask = 0x7;
// A string holding a quote, a backslash or a control character: the writer
// must escape it. Strings without it are copied as they are.
inline constexpr std::uint64_t kNeedsEscape = 0x8;
inline constexpr int kCountShift = 8;
// The longest text of a null, boolean or number: -1.2345678901234567e-308.
inline constexpr std::size_t kLongestScalarText = 24;

constexpr JsonKind kind_of(const Slot &slot) { return static_cast<JsonKind>(slot.tag & kKindMask); }
constexpr std::uint64_t count_of(const Slot &slot) { return slot.tag >> kCountShift; }
constexpr std::uint64_t make_tag(JsonKind kind, std::uint64_t count) {
    return static_cast<std::uint64_t>(kind) | count << kCountShift;
}
constexpr bool is_container(const Slot &slot) { return kind_of(slot) >= JsonKind::Array; }
// The slots of a value's subtree, itself included.
constexpr std::uint32_t span_of(const Slot &slot) {
    return is_container(slot) ? static_cast<std::uint32_t>(slot.payload) : 1U;
}
constexpr std::uint32_t index_start_of(const Slot &slot) { return static_cast<std::uint32_t>(slot.payload >> 32); }
constexpr std::uint64_t container_payload(std::uint64_t span, std::uint64_t index_start) {
    return span | index_start << 32;
}
inline const char *string_data(const Slot &slot) { return reinterpret_cast<const char *>(slot.payload); }
inline std::string_view string_of(const Slot &slot) {
    return {string_data(slot), static_cast<std::size_t>(count_of(slot))};
}

// A document's storage. The vectors are kept at their capacity (their
// size), and the counts say how much of them holds the document, so that
// reusing a storage neither allocates nor clears. String bytes are never
// moved while a document points into them.
struct Storage {
    Storage() noexcept = default;
    Storage(Storage &&other) noexcept;
    Storage &operator=(Storage &&other) noexcept;
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;
    ~Storage() = default;

    std::vector<Slot> slots;
    std::size_t slot_count = 0;
    std::vector<std::uint32_t> index;
    std::size_t index_count = 0;
    std::vector<char> strings;
    std::size_t string_bytes = 0;
    // The most bytes that the text form of any value of the document can
    // take; 0 when the document is one scalar (kLongestScalarText).
    std::size_t text_bound = 0;

    std::size_t capacity_bytes() const {
        return slots.size() * sizeof(Slot) + index.size() * sizeof(std::uint32_t) + strings.size();
    }
};

}  // namespace json_detail

class JsonView;
class JsonArrayView;
class JsonObjectView;

// A value inside a document; valid while the document is unchanged and alive.
class JsonView {
public:
    JsonView(const json_detail::Storage *document, const json_detail::Slot *slot) : document_(document), slot_(slot) {}

    JsonKind kind() const { return json_detail::kind_of(*slot_); }
    bool is_null() const { return kind() == JsonKind::Null; }

    // Accessors; calling one for another kind is a broken invariant.
    bool as_bool() const { return slot_->payload != 0; }
    std::uint64_t as_unsigned() const { return slot_->payload; }
    std::int64_t as_negative() const { return static_cast<std::int64_t>(slot_->payload); }
    double as_double() const { return std::bit_cast<double>(slot_->payload); }
    std::string_view as_string() const { return json_detail::string_of(*slot_); }
    JsonArrayView as_array() const;
    JsonObjectView as_object() const;

    const json_detail::Storage &document() const { return *document_; }
    const json_detail::Slot &slot() const { return *slot_; }

    // Structural equality; doubles compare with ==, so -0.0 equals 0.0.
    friend bool operator==(const JsonView &a, const JsonView &b);

private:
    const json_detail::Storage *document_;
    const json_detail::Slot *slot_;
};

class JsonArrayView {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = JsonView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = JsonView;

        Iterator(const json_detail::Storage *document, const json_detail::Slot *slot)
            : document_(document), slot_(slot) {}
        JsonView operator*() const { return JsonView(document_, slot_); }
        Iterator &operator++() {
            slot_ += json_detail::span_of(*slot_);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator &a, const Iterator &b) { return a.slot_ == b.slot_; }

    private:
        const json_detail::Storage *document_;
        const json_detail::Slot *slot_;
    };

    explicit JsonArrayView(JsonView array) : array_(array) {}
    std::size_t size() const { return static_cast<std::size_t>(json_detail::count_of(array_.slot())); }
    bool empty() const { return size() == 0; }
    Iterator begin() const { return Iterator(&array_.document(), &array_.slot() + 1); }
    Iterator end() const { return Iterator(&array_.document(), &array_.slot() + json_detail::span_of(array_.slot())); }

private:
    JsonView array_;
};

struct JsonMemberView {
    std::string_view key;
    JsonView value;
};

class JsonObjectView {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = JsonMemberView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = JsonMemberView;

        Iterator(const json_detail::Storage *document, const json_detail::Slot *object, const std::uint32_t *entry)
            : document_(document), object_(object), entry_(entry) {}
        JsonMemberView operator*() const {
            const json_detail::Slot *key = object_ + *entry_;
            return {json_detail::string_of(*key), JsonView(document_, key + 1)};
        }
        Iterator &operator++() {
            ++entry_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator &a, const Iterator &b) { return a.entry_ == b.entry_; }

    private:
        const json_detail::Storage *document_;
        const json_detail::Slot *object_;
        const std::uint32_t *entry_;
    };

    explicit JsonObjectView(JsonView object) : object_(object) {}
    std::size_t size() const { return static_cast<std::size_t>(json_detail::count_of(object_.slot())); }
    bool empty() const { return size() == 0; }
    Iterator begin() const { return Iterator(&object_.document(), &object_.slot(), entries()); }
    Iterator end() const { return Iterator(&object_.document(), &object_.slot(), entries() + size()); }
    // The member's value, by binary search over the index.
    std::optional<JsonView> find(std::string_view key) const;

private:
    const std::uint32_t *entries() const {
        return object_.document().index.data() + json_detail::index_start_of(object_.slot());
    }
    JsonView object_;
};

inline JsonArrayView JsonView::as_array() const { return JsonArrayView(*this); }
inline JsonObjectView JsonView::as_object() const { return JsonObjectView(*this); }

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// The builder of an object: members with unique keys in ascending byte
// order (memcmp order: a prefix sorts first, upper-case ASCII before
// lower-case). JsonValue::object makes it a document.
class JsonObject {
public:
    JsonObject() noexcept;
    JsonObject(const JsonObject &);
    JsonObject(JsonObject &&) noexcept;
    JsonObject &operator=(const JsonObject &);
    JsonObject &operator=(JsonObject &&) noexcept;
    ~JsonObject();

    // Adds a member, or replaces the value of the member with that key.
    void insert(std::string key, JsonValue value);
    const JsonValue *find(std::string_view key) const;
    std::size_t size() const;
    bool empty() const;

private:
    friend class JsonValue;
    std::vector<JsonMember> members_;
};

// A document that owns its bytes. Built only through the builders named by
// their kind (JsonValue::boolean, ::string, ...): no constructor takes a
// bool, an integer or a pointer, so obj.insert("n", 1) or a stray pointer is
// a compile error instead of a silent `true`.
class JsonValue {
public:
    JsonValue() noexcept = default;  // null
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
    JsonValue(T &&) = delete;
    JsonValue(const JsonValue &other);
    JsonValue(JsonValue &&) noexcept = default;
    JsonValue &operator=(const JsonValue &other);
    JsonValue &operator=(JsonValue &&) noexcept = default;
    ~JsonValue() = default;

    static JsonValue null() noexcept { return JsonValue(); }
    static JsonValue boolean(bool b) noexcept { return scalar(JsonKind::Bool, b ? 1U : 0U); }
    template <typename T>
    static JsonValue boolean(T) = delete;  // only a bool: not an int, not a pointer
    // Integers pick their kind by sign: 0 and up are Unsigned, below 0 Negative.
    static JsonValue unsigned_integer(std::uint64_t u) noexcept { return scalar(JsonKind::Unsigned, u); }
    static JsonValue signed_integer(std::int64_t i) noexcept;
    static JsonValue number(double d) noexcept;
    static JsonValue string(std::string_view s);
    static JsonValue string(std::nullptr_t) = delete;
    static JsonValue array(const JsonArray &elements);
    static JsonValue object(const JsonObject &members);
    // An owning copy of any value of any document.
    static JsonValue copy_of(JsonView value);

    JsonView view() const { return JsonView(&storage_, root()); }
    JsonKind kind() const { return json_detail::kind_of(*root()); }
    bool is_null() const { return kind() == JsonKind::Null; }
    bool as_bool() const { return view().as_bool(); }
    std::uint64_t as_unsigned() const { return view().as_unsigned(); }
    std::int64_t as_negative() const { return view().as_negative(); }
    double as_double() const { return view().as_double(); }
    std::string_view as_string() const { return view().as_string(); }
    JsonArrayView as_array() const { return view().as_array(); }
    JsonObjectView as_object() const { return view().as_object(); }

    friend bool operator==(const JsonValue &a, const JsonValue &b) { return a.view() == b.view(); }

private:
    static JsonValue scalar(JsonKind kind, std::uint64_t payload) noexcept;
    const json_detail::Slot *root() const { return storage_.slot_count != 0 ? storage_.slots.data() : &scalar_; }

    // A null, boolean or number needs no storage: it is this slot.
    json_detail::Slot scalar_{json_detail::make_tag(JsonKind::Null, 0), 0};
    json_detail::Storage storage_;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

inline JsonObject::JsonObject() noexcept = default;
inline JsonObject::JsonObject(const JsonObject &) = default;
inline JsonObject::JsonObject(JsonObject &&) noexcept = default;
inline JsonObject &JsonObject::operator=(const JsonObject &) = default;
inline JsonObject &JsonObject::operator=(JsonObject &&) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }

}  // namespace tervin
