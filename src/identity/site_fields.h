// The site environment file's format: "key=value" lines, "#" comments, no
// quoting. Parsing is a pure function of the file's text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervin {

// Key -> value, each key once, keys compared byte for byte. Held as a
// vector sorted by key: the file is small and read once, and a lookup is a
// binary search without per-node allocations.
class SiteFields {
public:
    using Entry = std::pair<std::string, std::string>;

    SiteFields() = default;
    // `entries` in file order; a repeated key keeps its last value.
    explicit SiteFields(std::vector<Entry> entries);

    // The value stored for `key` (possibly empty), or null.
    const std::string *find(std::string_view key) const;
    // All entries in ascending byte order of their keys.
    const std::vector<Entry> &entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The table a site file with this content gives. Content that is not valid
// UTF-8 gives the empty table, as an unreadable file does.
SiteFields parse_site_fields(std::string_view text);

// `text` without Unicode White_Space characters at either end; `text` must
// be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace tervin
