// Eight threads spool events at once, each rolling over several times, with
// every rollover running the size cap over files the other threads are
// appending to. No record may be torn, interleaved or glued to another, and
// what survives of each thread's records must be in order without repeats.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "spool/event_intake.h"
#include "spool/spool_generation.h"
#include "spool/thread_ids.h"
#include "spool/spool_test_support.h"

namespace tervin {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_file;

constexpr std::size_t kThreads = 8;
constexpr int kEventsPerThread = 5'000;
// About 1 KiB per record: some 5 MiB per thread, 40 MiB in all, so every
// thread rolls over four or five times and the cap deletes most files.
const std::string kPadding(1'000, 'p');

struct ThreadRun {
    std::int32_t tid = 0;
    int failures = 0;
    std::uint32_t last_generation = 0;
};

struct SpoolFileName {
    std::int32_t tid;
    std::uint32_t generation;
};

// python-<pid>-<tid>.<generation>.ndjson
SpoolFileName parse_name(const std::string &name) {
    const std::size_t tid_start = name.find('-', 7) + 1;
    const std::size_t dot = name.find('.', tid_start);
    return {std::stoi(name.substr(tid_start, dot - tid_start)),
            static_cast<std::uint32_t>(std::stoul(name.substr(dot + 1)))};
}

TEST(SpoolConcurrency, RecordsStayWholeAndInOrderAcrossRolloversAndCaps) {
    const testing::TempHome home;  // HOME is set before any thread starts
    std::vector<ThreadRun> runs(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ThreadRun &run = runs[t];
            run.tid = current_ids().tid;
            start.arrive_and_wait();
            for (int i = 0; i < kEventsPerThread; ++i) {
                const std::string event = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                          ",\"pad\":\"" + kPadding + "\"}";
                if (spool_event(event).has_value()) ++run.failures;
            }
            run.last_generation = test_only::current_generation();
        });
    for (std::thread &thread : threads) thread.join();

    std::map<std::int32_t, std::size_t> thread_of_tid;
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(runs[t].failures, 0) << "thread " << t;
        EXPECT_GE(runs[t].last_generation, 3u) << "thread " << t;
        thread_of_tid[runs[t].tid] = t;
    }

    // Each thread's surviving files, by generation: the sequence numbers read.
    std::vector<std::map<std::uint32_t, std::vector<std::int64_t>>> surviving(kThreads);
    for (const auto &entry : fs::directory_iterator(home.spool())) {
        const std::string name = entry.path().filename().string();
        const SpoolFileName file = parse_name(name);
        ASSERT_TRUE(thread_of_tid.count(file.tid)) << name;
        const std::size_t t = thread_of_tid[file.tid];
        const std::string content = read_file(entry.path());
        ASSERT_FALSE(content.empty()) << name;
        ASSERT_EQ(content.back(), '\n') << name;
        std::vector<std::int64_t> &sequence = surviving[t][file.generation];
        for (const std::string &line : lines_of(content)) {
            JsonValue record;
            ASSERT_FALSE(read_json(line, Utf8Check::PerString, record).has_value()) << name << ": " << line;
            ASSERT_EQ(record.kind(), JsonKind::Object) << line;
            const JsonObjectView members = record.as_object();
            ASSERT_EQ(members.size(), 2u) << line;
            const std::optional<JsonView> event = members.find("event");
            const std::optional<JsonView> ts = members.find("ts");
            ASSERT_TRUE(event && ts && ts->kind() == JsonKind::String) << line;
            ASSERT_EQ(event->as_object().find("t")->as_unsigned(), static_cast<std::uint64_t>(t)) << name;
            sequence.push_back(static_cast<std::int64_t>(event->as_object().find("i")->as_unsigned()));
        }
    }

    int deleted_files = 0;
    for (std::size_t t = 0; t < kThreads; ++t) {
        std::int64_t previous = -1;
        for (const auto &[generation, sequence] : surviving[t])
            for (std::int64_t i : sequence) {
                ASSERT_GT(i, previous) << "thread " << t << " generation " << generation;
                previous = i;
            }
        deleted_files += static_cast<int>(runs[t].last_generation + 1 - surviving[t].size());
    }
    EXPECT_GT(deleted_files, 0);  // the cap ran while threads wrote
}

}  // namespace
}  // namespace tervin
