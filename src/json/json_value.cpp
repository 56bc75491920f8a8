#include "json/json_value.h"

#include <algorithm>
#include <iterator>

namespace tervin {
namespace {

bool key_less(const JsonMember &a, const JsonMember &b) { return a.key < b.key; }

// Below this size an insertion sort beats std::stable_sort, which would
// allocate a scratch buffer even for two members.
constexpr std::size_t kInsertionSortLimit = 16;

void stable_sort_by_key(std::vector<JsonMember> &members) {
    if (members.size() < 2) return;
    if (members.size() > kInsertionSortLimit) {
        std::stable_sort(members.begin(), members.end(), key_less);
        return;
    }
    for (auto it = members.begin() + 1; it < members.end(); ++it) {
        if (!key_less(*it, *(it - 1))) continue;
        JsonMember moving = std::move(*it);
        auto hole = it;
        do {
            *hole = std::move(*(hole - 1));
            --hole;
        } while (hole != members.begin() && key_less(moving, *(hole - 1)));
        *hole = std::move(moving);
    }
}

// After a stable sort, equal keys stand together in input order; the last
// of each run is the one that counts.
void keep_last_of_equal_keys(std::vector<JsonMember> &members) {
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
        const auto next = it + 1;
        if (next != members.end() && next->key == it->key) continue;
        if (out != it) *out = std::move(*it);
        ++out;
    }
    members.erase(out, members.end());
}

bool strictly_ascending(const std::vector<JsonMember> &members) {
    return std::adjacent_find(members.begin(), members.end(), [](const JsonMember &a, const JsonMember &b) {
               return !(a.key < b.key);
           }) == members.end();
}

}  // namespace

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    JsonObject object;
    if (!strictly_ascending(members)) {
        stable_sort_by_key(members);
        keep_last_of_equal_keys(members);
    }
    object.members_ = std::move(members);
    return object;
}

void JsonObject::insert(std::string key, JsonValue value) {
    const auto position = std::lower_bound(members_.begin(), members_.end(), key,
                                           [](const JsonMember &m, const std::string &k) { return m.key < k; });
    if (position != members_.end() && position->key == key) {
        position->value = std::move(value);
        return;
    }
    members_.insert(position, JsonMember{std::move(key), std::move(value)});
}

const JsonValue *JsonObject::find(std::string_view key) const {
    const auto position = std::lower_bound(members_.begin(), members_.end(), key,
                                           [](const JsonMember &m, std::string_view k) { return m.key < k; });
    if (position != members_.end() && position->key == key) return &position->value;
    return nullptr;
}

bool operator==(const JsonObject &a, const JsonObject &b) { return a.members_ == b.members_; }

JsonValue JsonValue::signed_integer(std::int64_t i) {
    if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
    return JsonValue(Data(std::in_place_index<3>, i));
}

bool operator==(const JsonValue &a, const JsonValue &b) { return a.data_ == b.data_; }

}  // namespace tervin
