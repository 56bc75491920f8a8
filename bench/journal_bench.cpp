// The cost of tervin-central's journal_sync setting: one journal append of
// a spool record (about 200 bytes, the small event fixture's line) without
// and with fdatasync before it returns, in one run, in a directory on the
// file system of the build tree (TERVIN_JOURNAL_BENCH_DIR chooses another:
// the journal's own disk is the one that matters).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "central/journal_writer.h"

namespace {

namespace fs = std::filesystem;
namespace tc = tervin::central;

std::string small_record() {
    std::ifstream in(std::string(TERVIN_EVENT_DATA) + "/event_small.json");
    std::string event((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!event.empty() && event.back() == '\n') event.pop_back();
    return "{\"event\":" + event + ",\"ts\":\"2026-12-15T20:00:00.123456+00:00\"}";
}

void JournalAppend(benchmark::State &state) {
    const char *base = std::getenv("TERVIN_JOURNAL_BENCH_DIR");
    const fs::path dir = fs::path(base ? base : ".") / ("journal-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    tc::JournalSettings settings;
    settings.dir = dir.string();
    settings.sync = state.range(0) != 0;
    settings.max_bytes = 1ull << 40;  // never waits: the loader is not part of this
    tc::JournalState journal;
    journal.set_database_highest(0);
    tc::JournalWriter writer(settings, journal);
    if (writer.open_directory()) state.SkipWithError("cannot open the journal directory");
    const std::string record = small_record();
    tc::JournalEntry entry;
    entry.host = "web-7";
    entry.file = "/home/app/.vellomar/event-spool/python-4242-4243.0.ndjson";
    entry.record = record;
    for (auto _ : state) {
        entry.file_offset += static_cast<std::int64_t>(record.size() + 1);
        benchmark::DoNotOptimize(writer.append(entry));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(settings.sync ? "journal_sync = on" : "journal_sync = off");
    fs::remove_all(dir);
}
BENCHMARK(JournalAppend)->Arg(0)->Arg(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
