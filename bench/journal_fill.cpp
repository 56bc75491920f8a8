// Writes a journal for the loader-alone stage of bench/fanin.py, and the
// same rows as COPY text for PostgreSQL alone taking them:
//
//   journal_fill EVENT_FILE COUNT JOURNAL_DIR COPY_DIR BATCH_ROWS [HOSTS]
//
// COUNT records {"event":<the event file>,"ts":"<now>"} from HOSTS hosts
// (8 by default), each host's records in 16 files at increasing offsets,
// all received now. COPY_DIR gets one file of BATCH_ROWS staging rows per
// batch, exactly as the loader sends them.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "central/journal_writer.h"
#include "central/stage_rows.h"

namespace tc = tervin::central;

namespace {

std::string read_event(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) {
        std::fprintf(stderr, "journal_fill: cannot read %s\n", path);
        std::exit(2);
    }
    return text;
}

std::string spool_stamp(std::int64_t ns) {
    std::string text = tc::timestamp_text(ns);  // "YYYY-MM-DD HH:MM:SS.ffffff+00"
    text[10] = 'T';
    return text + ":00";
}

void write_copy_file(const std::string &dir, int number, const std::string &rows) {
    char name[32];
    std::snprintf(name, sizeof name, "/batch-%06d.copy", number);
    std::ofstream(dir + name, std::ios::binary) << rows;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: journal_fill EVENT_FILE COUNT JOURNAL_DIR COPY_DIR BATCH_ROWS [HOSTS]\n");
        return 2;
    }
    const std::string event = read_event(argv[1]);
    const long count = std::atol(argv[2]);
    const std::string journal_dir = argv[3];
    const std::string copy_dir = argv[4];
    const long batch_rows = std::atol(argv[5]);
    const int hosts = argc > 6 ? std::atoi(argv[6]) : 8;

    tc::JournalSettings settings;
    settings.dir = journal_dir;
    settings.max_bytes = 1ull << 40;
    tc::JournalState state;
    state.set_database_highest(0);
    tc::JournalWriter writer(settings, state);
    if (const auto problem = writer.open_directory()) {
        std::fprintf(stderr, "journal_fill: %s\n", problem->c_str());
        return 1;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string record = "{\"event\":" + event + ",\"ts\":\"" + spool_stamp(now) + "\"}";
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(hosts) * 16, 0);
    std::string rows;
    int batch = 0;
    for (long i = 0; i < count; ++i) {
        const auto file_index = static_cast<std::size_t>(i % (hosts * 16));
        const std::string host = "bench-host-" + std::to_string(file_index % static_cast<std::size_t>(hosts));
        const std::string file = "/home/bench/.vellomar/event-spool/python-1000-" + std::to_string(file_index) + ".0.ndjson";
        tc::JournalEntry entry;
        entry.received_ns = now;
        entry.host = host;
        entry.file = file;
        entry.file_offset = offsets[file_index];
        entry.record = record;
        offsets[file_index] += static_cast<std::int64_t>(record.size() + 1);
        writer.append(entry);
        tc::append_stage_row(rows, static_cast<std::uint32_t>(i % batch_rows + 1), entry);
        if ((i + 1) % batch_rows == 0 || i + 1 == count) {
            write_copy_file(copy_dir, batch++, rows);
            rows.clear();
        }
    }
    std::printf("%ld records of %zu bytes, %d batches\n", count, record.size(), batch);
    return 0;
}
