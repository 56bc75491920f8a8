// The calendar is computed here rather than with gmtime_r, which takes the
// C library's time-zone lock and may read the zone files on first use: the
// timestamp is taken on every event, between the open and the write.
#include "spool/spool_timestamp.h"

#include <cstdint>
#include <cstring>

#include "common/integer_text.h"

namespace tervin {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days), counted in 400-year eras so that it needs no table.
CivilDate civil_from_days(std::int64_t days) {
    days += 719'468;  // shift the epoch to 0000-03-01
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned month_from_march = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// `value` in decimal, zero-padded to at least `width` digits.
char *put_padded(char *p, std::uint64_t value, int width) {
    std::uint64_t limit = 1;
    for (int i = 0; i < width; ++i) limit *= 10;
    return value < limit ? write_padded_unsigned(p, value, width) : write_unsigned(p, value);
}

// The shortest of milliseconds, microseconds or nanoseconds that shows the
// value exactly; nothing on a whole second.
char *put_fraction(char *p, std::uint64_t nanoseconds) {
    if (nanoseconds == 0) return p;
    *p++ = '.';
    if (nanoseconds % 1'000'000 == 0) return put_padded(p, nanoseconds / 1'000'000, 3);
    if (nanoseconds % 1'000 == 0) return put_padded(p, nanoseconds / 1'000, 6);
    return put_padded(p, nanoseconds, 9);
}

// "HH", the separator, and so on: two digits and a byte at a time.
char *put_two(char *p, unsigned value, char after) {
    p = write_two_digits(p, value);
    *p = after;
    return p + 1;
}

}  // namespace

struct timespec system_clock_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

char *write_spool_timestamp(char *p, const struct timespec &now) {
    std::int64_t days = now.tv_sec / kSecondsPerDay;
    std::int64_t second_of_day = now.tv_sec % kSecondsPerDay;
    if (second_of_day < 0) {  // before 1970: round the day down, not toward zero
        second_of_day += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    if (date.year < 0) *p++ = '-';
    p = put_padded(p, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
    *p++ = '-';
    p = put_two(p, date.month, '-');
    p = put_two(p, date.day, 'T');
    const auto seconds = static_cast<unsigned>(second_of_day);
    p = put_two(p, seconds / 3'600, ':');
    p = put_two(p, seconds / 60 % 60, ':');
    p = write_two_digits(p, seconds % 60);
    p = put_fraction(p, static_cast<std::uint32_t>(now.tv_nsec));
    std::memcpy(p, "+00:00", 6);
    return p + 6;
}

void append_spool_timestamp(std::string &out, const struct timespec &now) {
    char text[kLongestSpoolTimestamp];
    out.append(text, static_cast<std::size_t>(write_spool_timestamp(text, now) - text));
}

}  // namespace tervin
