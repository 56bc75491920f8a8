/*
 * Turns the configuration text into a CentralConfig. parse_central_config walks the text line by
 * line, skipping blank and # lines, and splits each remaining line at its first '='. The trimmed
 * value goes either to add_shard for shard.<name> keys or to the setter looked up by key in a
 * static table; each setter stores the value and says whether it is acceptable. The first bad line
 * ends parsing with an error prefixed by the file name and line number. After the last line,
 * config_problem checks the rules that span several settings. A repeated ordinary key takes its
 * last value, while a repeated shard name is an error.
 */
#include "central/central_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>

#include "common/error.h"
#include "common/regular_file.h"

namespace tervin::central {
namespace {

// Trimming carriage returns as well lets files with CRLF line ends parse, and an all-blank line
// gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Takes decimal digits with at most one k, m or g suffix in either case, e.g. "64k" gives 64 << 10
// = 65536. Anything else after the digits is rejected, and so is a leading sign or space, since
// from_chars accepts neither for an unsigned type.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // end == data covers both empty text and text that does not start with a digit.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    const std::string_view suffix = text.substr(static_cast<std::size_t>(end - text.data()));
    unsigned shift = 0;
    if (suffix == "k" || suffix == "K") shift = 10;
    else if (suffix == "m" || suffix == "M") shift = 20;
    else if (suffix == "g" || suffix == "G") shift = 30;
    else if (!suffix.empty()) return std::nullopt;
    // Refuses values that would overflow when shifted: with g, anything above UINT64_MAX >> 30
    // (about 1.7e10) fails rather than wrapping.
    if (shift > 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

// Unlike parse_size, no suffix is allowed and the whole text must be digits. Values above
// 4294967295 make from_chars report result_out_of_range, so they are rejected too.
std::optional<std::uint32_t> parse_count(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

using Setter = std::function<bool(CentralConfig &, std::string_view)>;

// An empty value is still stored but reported invalid, which ends parsing with an error.
Setter text(std::string CentralConfig::*field) {
    return [field](CentralConfig &c, std::string_view v) { c.*field = std::string(v); return !v.empty(); };
}
// E.g. count(&CentralConfig::batch_rows, 1) rejects "0" and leaves the field unchanged.
Setter count(std::uint32_t CentralConfig::*field, std::uint32_t minimum) {
    return [field, minimum](CentralConfig &c, std::string_view v) {
        const auto n = parse_count(v);
        if (!n || *n < minimum) return false;
        c.*field = *n;
        return true;
    };
}

constexpr std::string_view kShardPrefix = "shard.";

// Shard names are the coordinator's foreign server names and stand in
// table names: lower-case identifiers.
bool is_shard_name(std::string_view name) {
    // The 63-character cap is PostgreSQL's default identifier length. A leading digit is refused,
    // and only a–z, 0–9 and _ pass.
    if (name.empty() || name.size() > 63 || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A "shard.<name>" line; a setting's error text otherwise.
std::string add_shard(CentralConfig &config, std::string_view key, std::string_view value) {
    // The caller has already matched the prefix, so this is the part after it, e.g. "shard.eu_1"
    // gives "eu_1".
    const std::string_view name = key.substr(kShardPrefix.size());
    if (!is_shard_name(name)) return "invalid shard name \"" + std::string(name) + "\" (a lower-case identifier)";
    for (const auto &shard : config.shards)
        if (shard.name == name) return "shard " + std::string(name) + " is set twice";
    // Only the key appears in this message; the value is a connection string and is not echoed.
    if (value.empty()) return "invalid value for " + std::string(key);
    config.shards.push_back({std::string(name), std::string(value)});
    // An empty string tells the caller the line was accepted.
    return {};
}

// Connection strings are never repeated in a message: they may hold a password.
bool is_secret(std::string_view key) {
    // Decides only whether a rejected value may be quoted in the error message.
    return key == "database" || key == "coordinator" || key.starts_with(kShardPrefix);
}

// The function-local static is built once, and its initialisation is thread-safe by the language's
// rules. The keys are literals, so they stay valid for the program's lifetime.
const std::map<std::string_view, Setter> &setters() {
    static const std::map<std::string_view, Setter> table = {
        {"listen_address", text(&CentralConfig::listen_address)},
        {"listen_port", [](CentralConfig &c, std::string_view v) {
             const auto port = parse_count(v);
             // The text is stored even when invalid, and the return value decides whether parsing
             // stops: 0, anything above 65535 and non-digits fail.
             c.listen_port = std::string(v);
             return port && *port > 0 && *port < 65536;
         }},
        {"max_frame_bytes", [](CentralConfig &c, std::string_view v) {
             const auto n = parse_size(v);
             if (!n || *n < 1024) return false;
             c.max_frame_bytes = *n;
             return true;
         }},
        {"journal_dir", [](CentralConfig &c, std::string_view v) { c.journal.dir = std::string(v); return !v.empty(); }},
        {"journal_max_bytes", [](CentralConfig &c, std::string_view v) {
             const auto n = parse_size(v);
             // There is no lower bound here; config_problem later checks this value against the
             // segment and frame sizes.
             if (!n) return false;
             c.journal.max_bytes = *n;
             return true;
         }},
        {"segment_bytes", [](CentralConfig &c, std::string_view v) {
             const auto n = parse_size(v);
             if (!n || *n < 4096) return false;
             c.journal.segment_bytes = *n;
             return true;
         }},
        {"journal_sync", [](CentralConfig &c, std::string_view v) {
             // Only exactly lower-case "on" or "off" is accepted.
             if (v != "on" && v != "off") return false;
             c.journal.sync = v == "on";
             return true;
         }},
        {"database", text(&CentralConfig::database)},
        {"coordinator", text(&CentralConfig::coordinator)},
        {"central_name", text(&CentralConfig::central_name)},
        {"batch_rows", count(&CentralConfig::batch_rows, 1)},
        {"batch_age_ms", count(&CentralConfig::batch_age_ms, 0)},
        {"retention_days", count(&CentralConfig::retention_days, 1)},
        {"days_ahead", count(&CentralConfig::days_ahead, 0)},
        {"backoff_max_ms", count(&CentralConfig::backoff_max_ms, 10)},
        {"status_interval_s", count(&CentralConfig::status_interval_s, 1)},
    };
    return table;
}

}  // namespace

std::variant<CentralConfig, std::string> parse_central_config(const std::string &text, const std::string &file_name) {
    CentralConfig config;
    std::size_t line_number = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        const std::string_view raw = rest.substr(0, newline);
        // A last line without a newline consumes the whole rest, which ends the loop.
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        ++line_number;
        const std::string_view line = trim(raw);
        // A # counts only at the start of the trimmed line; later in a line it belongs to the
        // value.
        if (line.empty() || line[0] == '#') continue;
        const std::string where = file_name + ":" + std::to_string(line_number) + ": ";
        // Only the first '=' splits, so values may contain '=', as libpq connection strings such
        // as "host=db dbname=logs" do.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return where + "expected \"key = value\"";
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        // Shard keys are handled here because their names vary and cannot sit in the fixed table.
        if (key.starts_with(kShardPrefix)) {
            if (const std::string error = add_shard(config, key, value); !error.empty()) return where + error;
            continue;
        }
        const auto setter = setters().find(key);
        if (setter == setters().end()) return where + "unknown setting \"" + std::string(key) + "\"";
        // For secret keys the message names the key but leaves out the value.
        if (!setter->second(config, value))
            return where + "invalid value for " + std::string(key) +
                   (is_secret(key) ? std::string() : " \"" + std::string(value) + "\"");
    }
    // Cross-setting checks run once, after all lines, and use the defaults for any settings left
    // out.
    const std::string problem = config_problem(config);
    if (!problem.empty()) return file_name + ": " + problem;
    return config;
}

std::variant<CentralConfig, std::string> read_central_config(const std::string &path) {
    // errno is cleared first so that a failure setting no errno is reported as EINVAL rather than
    // with a stale code.
    errno = 0;
    const auto text = read_regular_file(path);
    if (!text) {
        const int errnum = errno != 0 ? errno : EINVAL;
        return "cannot read configuration " + path + ": " + os_error_text(OsError{errnum});
    }
    return parse_central_config(*text, path);
}

// A coordinator alone marks sharded mode; config_problem makes sure shards come with it.
bool is_sharded(const CentralConfig &config) { return !config.coordinator.empty(); }

// Returns the first problem found, or an empty string when there is none.
std::string config_problem(const CentralConfig &config) {
    if (config.journal.dir.empty()) return "journal_dir is not set";
    if (!config.database.empty() && (!config.coordinator.empty() || !config.shards.empty()))
        return "database is set as well as coordinator or shards: a central loads one database or the shards";
    if (!config.coordinator.empty() && config.shards.empty()) return "coordinator is set but no shard.<name>";
    if (config.coordinator.empty() && !config.shards.empty()) return "shards are set but no coordinator";
    if (config.database.empty() && config.coordinator.empty()) return "database is not set";
    if (config.central_name.empty()) return "central_name is not set";
    // Two segments plus the largest entry: a full journal can always close
    // its open segment and still take one more entry once the loader has
    // deleted what it loaded, so an append never waits for ever.
    const std::uint64_t largest_entry = config.max_frame_bytes + 4096;
    // E.g. the default max_frame_bytes of 1100 KiB gives largest_entry = 1126400 + 4096 = 1130496,
    // and with segment_bytes = 64m, needed = 134217728 + 1130496 = 135348224 bytes.
    const std::uint64_t needed = 2 * config.journal.segment_bytes + largest_entry;
    if (config.journal.max_bytes < needed)
        return "journal_max_bytes (" + std::to_string(config.journal.max_bytes) +
               ") must hold two segments plus the largest frame: at least " + std::to_string(needed);
    return {};
}

}  // namespace tervin::central
