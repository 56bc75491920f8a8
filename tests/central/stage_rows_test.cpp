#include "central/stage_rows.h"

#include <gtest/gtest.h>

namespace tervin::central {
namespace {

TEST(StageRows, CopyTextEscapesExactlyWhatCopyReads) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"plain {\"a\":1}", "plain {\"a\":1}"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\\", "\\\\"},
        {"a\\u0000b", "a\\\\u0000b"},
        {"\\.", "\\\\."},  // never COPY's end-of-data marker
        {"x\ty\nz\r\\", "x\\ty\\nz\\r\\\\"},
        {"\x01\x7f\xC3\xA9", "\x01\x7f\xC3\xA9"},
    };
    for (const auto &c : cases) {
        std::string out;
        append_copy_text(out, c.text);
        EXPECT_EQ(out, c.escaped) << c.text;
    }
}

JournalEntry entry(std::string_view record, std::string_view host = "h") {
    JournalEntry e;
    e.received_ns = 1'765'800'000'000'000'000;  // 2025-12-15 12:00:00 UTC
    e.file_offset = 12;
    e.host = host;
    e.file = "/s/f.ndjson";
    e.record = record;
    return e;
}

TEST(StageRows, ValidLineHasNoRawBytes) {
    std::string out;
    EXPECT_TRUE(append_stage_row(out, 7, entry("{\"a\":\"x\\ty\"}")));
    EXPECT_EQ(out, "7\th\t/s/f.ndjson\t12\t2025-12-15 12:00:00.000000+00\t{\"a\":\"x\\\\ty\"}\t\\N\n");
}

TEST(StageRows, InvalidTextTravelsReplacedWithItsExactBytes) {
    std::string out;
    EXPECT_FALSE(append_stage_row(out, 1, entry(std::string_view("a\xC3\0b", 4))));
    EXPECT_EQ(out, "1\th\t/s/f.ndjson\t12\t2025-12-15 12:00:00.000000+00\ta\xEF\xBF\xBD\xEF\xBF\xBD" "b\t\\\\x61c30062\n");
    out.clear();
    EXPECT_TRUE(append_stage_row(out, 1, entry("{}", "bad\xFFhost")));
    EXPECT_TRUE(out.starts_with("1\tbad\xEF\xBF\xBDhost\t/s/f.ndjson\t"));
}

TEST(StageRows, UnparsedFrameHasNoPosition) {
    JournalEntry e = entry("<133>1 x");
    e.kind = EntryKind::UnparsedFrame;
    e.file = "";
    std::string out;
    append_stage_row(out, 1, e);
    EXPECT_EQ(out, "1\th\t\t-1\t2025-12-15 12:00:00.000000+00\t<133>1 x\t\\N\n");
}

TEST(StageRows, DayHintFromTheRecordsEnd) {
    struct Case {
        std::string_view line;
        std::optional<std::string_view> day;
    };
    const Case cases[] = {
        {R"({"event":{"a":1},"ts":"2026-12-15T20:00:00.123456+00:00"})", "2026-12-15"},
        {R"({"event":1,"ts":"2026-12-15T20:00:00+00:00"})", "2026-12-15"},
        {R"({"ts":"2026-12-15T20:00:00.123456789+00:00"})", "2026-12-15"},
        {R"({"event":1,"ts":"2026-12-15T20:00:00+00:00"} )", std::nullopt},
        {R"({"event":{"ts":"2026-12-15T20:00:00+00:00"}})", std::nullopt},
        {R"({"event":1,"ts":"20x6-12-15T20:00:00+00:00"})", std::nullopt},
        {R"({"event":1})", std::nullopt},
        {"+00:00\"}", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(record_day_hint(c.line), c.day) << c.line;
}

}  // namespace
}  // namespace tervin::central
