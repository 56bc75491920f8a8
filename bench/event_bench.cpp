// What one tervin_event costs next to the least any spooling of the same
// record has to pay the operating system, on one thread and on two.
//
// The floor is the system calls an unbuffered, descriptor-free append
// cannot do without: the file's metadata (its length decides the
// rollover), open for appending, one write of the finished record, close.
// The floor writes the very bytes that tervin_event writes for the same
// event (taken from a spool file at start-up), so the difference is what
// the library adds: parsing, the spool path, the timestamp, rendering.
// On two threads each thread has its own file, as each has its own spool
// file, and the question is whether our work scales as well as the
// kernel's: our gain over one thread against the floor's own gain.
//
// The two events are the shapes a host sends (bench/data): a flat one of
// 8 members and a nested one of about 2 KB.
//
// Everything happens below one fresh temporary directory, removed at the
// end; HOME points into it before the first benchmark runs, so no event
// reaches the real home directory. Times are wall time per event (with two
// threads: per event of both together), medians of the repetitions; the
// summary gives their ratios, which differ much less from machine to
// machine than the times themselves.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "tervin.h"

namespace {

namespace fs = std::filesystem;

// Appending flags of the floor: what any appender needs. The library adds
// O_NOFOLLOW and O_NONBLOCK, which change nothing for a regular file.
constexpr int kFloorFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr off_t kRolloverBytes = 1 << 20;

struct Shape {
    const char *name;
    std::string event;
    std::string record;  // the line tervin_event writes for it
};

struct BenchSetup {
    fs::path root;     // removed at the end
    fs::path floors;   // the floors' files, one per thread
    std::vector<Shape> shapes;
};

void spool_or_die(std::string_view event) {
    if (tervin_event(event.data(), event.size(), nullptr) != TERVIN_OK)
        bench::die(std::string("event_bench: tervin_event failed: ") + tervin_last_error_msg(nullptr));
}

// The lines of the only file in `dir`, each with its newline.
std::vector<std::string> lines_of_only_file(const fs::path &dir) {
    std::vector<fs::path> files;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    if (files.size() != 1) bench::die("event_bench: expected one spool file in " + dir.string());
    std::ifstream in(files.front(), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line + '\n');
    return lines;
}

// Points HOME into a fresh temporary directory and spools each event once
// there, whose records the floors then write. The probe's spool is removed
// again, so the benchmarks start from an empty spool.
BenchSetup prepare() {
    const std::string pattern = (fs::temp_directory_path() / "tervin-event-bench-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) bench::die("event_bench: cannot create a temporary directory");
    BenchSetup setup;
    setup.root = name.data();
    setup.floors = setup.root / "floor";
    const fs::path home = setup.root / "home";
    fs::create_directories(home);
    fs::create_directories(setup.floors);
    if (::setenv("HOME", home.c_str(), 1) != 0) bench::die("event_bench: cannot set HOME");

    for (const char *shape : {"event_small", "event_2k"}) {
        setup.shapes.push_back({shape, bench::read_file(std::string(TERVIN_EVENT_DATA) + "/" + shape + ".json"), {}});
        spool_or_die(setup.shapes.back().event);
    }
    const fs::path spool = home / ".vellomar" / "event-spool";
    const std::vector<std::string> records = lines_of_only_file(spool);
    if (records.size() != setup.shapes.size()) bench::die("event_bench: expected one record per event");
    for (std::size_t i = 0; i < records.size(); ++i) setup.shapes[i].record = records[i];
    fs::remove_all(spool);
    return setup;
}

// Once the file holds 1 MiB it is unlinked, so that the floor, like the
// spool, keeps creating files instead of growing one without bound: one
// unlink and one file creation per MiB, the least a size-capped spool pays.
void bench_floor(benchmark::State &state, const fs::path &dir, const std::string &record) {
    const std::string path = (dir / ("records-" + std::to_string(state.thread_index()) + ".ndjson")).string();
    for (auto _ : state) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && info.st_size >= kRolloverBytes) ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), kFloorFlags, 0666);
        if (fd < 0) {
            state.SkipWithError("floor: open failed");
            break;
        }
        const ssize_t written = ::write(fd, record.data(), record.size());
        ::close(fd);
        if (written != static_cast<ssize_t>(record.size())) {
            state.SkipWithError("floor: short write");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The exported entry point, as the host calls it. Rollover is left in, as
// it happens in real use: at ~200 bytes a record a spool file reaches 1 MiB
// every ~5k events (at ~2 KB, every ~500), and that event's call then also
// runs rotate_event_spool, which lists the spool, reads the metadata of
// each file and, once the spool is past 10 MiB, deletes the oldest.
void bench_tervin_event(benchmark::State &state, const std::string &event) {
    std::int32_t status = -1;
    const bench::AllocationMeter meter;
    for (auto _ : state) {
        if (tervin_event(event.data(), event.size(), &status) != TERVIN_OK) {
            state.SkipWithError((std::string("tervin_event: ") + tervin_last_error_msg(nullptr)).c_str());
            break;
        }
        benchmark::DoNotOptimize(status);
    }
    meter.report(state);
    state.SetItemsProcessed(state.iterations());
}

std::string run_name(const char *what, const Shape &shape, int threads) {
    return std::string(what) + "/" + shape.name + "/real_time/threads:" + std::to_string(threads);
}

class Summary : public bench::MedianReporter {
public:
    explicit Summary(const BenchSetup &setup) : setup_(setup) {}

protected:
    void summary(std::ostream &out) override {
        char line[200];
        out << "tervin_event against the floor (stat + open + one write + close of the same record);\n"
               "wall ns per event, medians; speed = floor time / tervin time:\n";
        std::snprintf(line, sizeof line, "%-12s %7s %9s %10s %7s | %11s %12s %13s | %12s\n", "event", "record",
                      "floor ns", "tervin ns", "speed", "floor gain", "tervin gain", "gain / floor", "allocs/event");
        out << line;
        std::snprintf(line, sizeof line, "%-12s %7s %9s %10s %7s | %11s %12s %13s |\n", "", "bytes", "1 thread",
                      "1 thread", "", "2 threads", "2 threads", "");
        out << line;
        for (const Shape &shape : setup_.shapes) {
            const auto floor1 = nanoseconds(run_name("floor", shape, 1));
            const auto ours1 = nanoseconds(run_name("tervin_event", shape, 1));
            const auto floor_gain = ratio(floor1, nanoseconds(run_name("floor", shape, 2)));
            const auto our_gain = ratio(ours1, nanoseconds(run_name("tervin_event", shape, 2)));
            std::snprintf(line, sizeof line, "%-12s %7zu %9s %10s %7s | %11s %12s %13s | %12s\n", shape.name,
                          shape.record.size(), format(floor1, "%.0f").c_str(), format(ours1, "%.0f").c_str(),
                          format(ratio(floor1, ours1), "%.2fx").c_str(), format(floor_gain, "%.2fx").c_str(),
                          format(our_gain, "%.2fx").c_str(), format(ratio(our_gain, floor_gain), "%.2f").c_str(),
                          format(counter(run_name("tervin_event", shape, 1), "allocs"), "%.1f").c_str());
            out << line;
        }
    }

private:
    const BenchSetup &setup_;
};

}  // namespace

int main(int argc, char **argv) {
    // System calls vary more from moment to moment than computation: nine
    // repetitions give a steadier median than five.
    if (!bench::initialize(argc, argv, {"--benchmark_repetitions=9"})) return 1;

    const BenchSetup setup = prepare();
    for (const Shape &shape : setup.shapes) {
        for (int threads : {1, 2}) {
            benchmark::RegisterBenchmark((std::string("floor/") + shape.name).c_str(), bench_floor,
                                         std::cref(setup.floors), std::cref(shape.record))
                ->Threads(threads)
                ->UseRealTime();
            benchmark::RegisterBenchmark((std::string("tervin_event/") + shape.name).c_str(), bench_tervin_event,
                                         std::cref(shape.event))
                ->Threads(threads)
                ->UseRealTime();
        }
    }

    Summary reporter(setup);
    bench::run_all(reporter);

    std::error_code ignored;
    fs::remove_all(setup.root, ignored);
    return 0;
}
