// What the benchmark programs share: their input files, their default
// flags, allocation counters, and a reporter that keeps each benchmark's
// median for the summary tables printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.h"

namespace bench {

[[noreturn]] inline void die(const std::string &message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(2);
}

// A whole file, without the line break that ends the event files.
inline std::string read_file(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) die("cannot open " + path);
    std::string text;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The repetitions that every ratio rests on: five, run in random order
// among all benchmarks so that a slow spell of the machine spreads over all
// of them, and only their aggregates shown. A program whose benchmarks are
// short may add flags of its own (more repetitions give a steadier median
// on a busy machine). Flags given on the command line come last and win.
inline std::vector<char *> arguments_with_defaults(int argc, char **argv,
                                                   std::initializer_list<const char *> own = {}) {
    static std::vector<std::string> defaults;
    defaults = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                "--benchmark_display_aggregates_only=true"};
    defaults.insert(defaults.end(), own.begin(), own.end());
    std::vector<char *> args = {argv[0]};
    for (std::string &flag : defaults) args.push_back(flag.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return args;
}

// Sets Google Benchmark up with the defaults above, then `own`, then the
// command line; false when the command line holds a flag it does not know
// (it has said which).
inline bool initialize(int argc, char **argv, std::initializer_list<const char *> own = {}) {
    // Kept for the whole run: the library may hold on to the arguments.
    static std::vector<char *> args;
    args = arguments_with_defaults(argc, argv, own);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// Counts the calling thread's allocations over a benchmark's loop and
// reports them per iteration as the counter "allocs" (averaged over threads).
class AllocationMeter {
public:
    AllocationMeter() : start_(allocations_on_this_thread()) {}
    void report(benchmark::State &state) const {
        const double count = static_cast<double>(allocations_on_this_thread() - start_);
        state.counters["allocs"] = benchmark::Counter(
            state.iterations() == 0 ? 0.0 : count / static_cast<double>(state.iterations()),
            benchmark::Counter::kAvgThreads);
    }

private:
    std::uint64_t start_;
};

// The console output, plus each benchmark's median run (its only run when
// there are no repetitions), by name, for the summary that Finalize prints.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved run reads as plain text.
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration) medians_.insert_or_assign(run.run_name.str(), run);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream &out = GetOutputStream();
        out << '\n';
        summary(out);
        out.flush();
    }

protected:
    virtual void summary(std::ostream &out) = 0;

    const Run *find(const std::string &name) const {
        const auto found = medians_.find(name);
        return found == medians_.end() ? nullptr : &found->second;
    }
    std::optional<double> counter(const std::string &name, const std::string &counter_name) const {
        const Run *run = find(name);
        if (run == nullptr) return std::nullopt;
        const auto found = run->counters.find(counter_name);
        if (found == run->counters.end()) return std::nullopt;
        return static_cast<double>(found->second);
    }
    // Nanoseconds per iteration, of CPU time or (for real-time benchmarks) wall time.
    std::optional<double> nanoseconds(const std::string &name) const {
        const Run *run = find(name);
        if (run == nullptr) return std::nullopt;
        const double time = run->run_name.time_type.empty() ? run->GetAdjustedCPUTime() : run->GetAdjustedRealTime();
        return time / benchmark::GetTimeUnitMultiplier(run->time_unit) * 1e9;
    }

    static std::string format(std::optional<double> value, const char *format_text) {
        if (!value) return "-";
        char text[32];
        std::snprintf(text, sizeof text, format_text, *value);
        return text;
    }
    static std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
        if (!a || !b || *b == 0) return std::nullopt;
        return *a / *b;
    }

private:
    std::map<std::string, Run> medians_;
};

// Runs every registered benchmark, reporting through `reporter`, and shuts
// the library down.
inline void run_all(MedianReporter &reporter) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

}  // namespace bench
