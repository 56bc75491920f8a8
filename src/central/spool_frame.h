// The frames that the hosts' rsyslog sends (host.conf's template):
//
//   <133>1 TIMESTAMP HOSTNAME tervin - - [spool@32473 file="PATH" offset="N"] LINE
//
// PATH is escaped as the body of a JSON string, LINE is the spool line
// exactly as read. The host is the frame's HOSTNAME, never a name looked up
// from the peer's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervin::central {

struct SpoolFrame {
    std::string_view host;
    std::string file;  // decoded
    std::int64_t offset = 0;
    std::string_view line;
};

// The frame's parts, or nothing when it is not of that form. Host and line
// are views into `frame`, which must outlive them.
std::optional<SpoolFrame> parse_spool_frame(std::string_view frame);

// The HOSTNAME field of any RFC 5424 frame, or "" when there is none.
std::string_view frame_hostname(std::string_view frame);

// Decodes the body of a JSON string (without its quotes); nothing when it
// is not a valid one.
std::optional<std::string> decode_json_string_body(std::string_view body);

}  // namespace tervin::central
