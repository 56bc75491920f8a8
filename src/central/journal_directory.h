// The segment files of a journal directory, and the repair of a torn tail.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tervin::central {

struct SegmentFile {
    std::uint64_t id;
    std::string path;
    std::uint64_t size;
};

// The segments of `dir` in id order, or the text of what went wrong.
std::variant<std::vector<SegmentFile>, std::string> list_segments(const std::string &dir);

// Cuts the segment back to the end of its last whole entry: a crash in the
// middle of an append leaves part of an entry behind, which no reader may
// take for data and the next append must not follow. Returns the bytes
// cut, or the text of what went wrong.
std::variant<std::uint64_t, std::string> cut_torn_tail(const SegmentFile &segment);

}  // namespace tervin::central
