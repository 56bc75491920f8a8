// Writing doubles: append_double (our digit generator, laid out from
// significand and exponent) next to the reference it replaced
// (std::to_chars' shortest digits, re-read from their text and placed),
// on three sets: every double of canada.json (coordinates of 15 to 17
// digits), random bit patterns (17 digits, mostly exponent notation) and
// short decimals such as events carry (12.75, 0.412).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "json/double_text_cases.h"
#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/number_text.h"
#include "json/reference_double_text.h"

namespace {

using tervin::JsonKind;
using tervin::JsonView;

void collect_doubles(JsonView value, std::vector<double> &out) {
    switch (value.kind()) {
    case JsonKind::Double: out.push_back(value.as_double()); break;
    case JsonKind::Array:
        for (const JsonView element : value.as_array()) collect_doubles(element, out);
        break;
    case JsonKind::Object:
        for (const auto member : value.as_object()) collect_doubles(member.value, out);
        break;
    default: break;
    }
}

std::vector<double> canada_doubles() {
    const std::string text = bench::read_file(std::string(TERVIN_BENCH_DATA) + "/canada.json");
    tervin::JsonArena arena;
    if (arena.read(text, tervin::Utf8Check::PerString)) bench::die("number_bench: canada.json rejected");
    std::vector<double> out;
    collect_doubles(arena.root(), out);
    return out;
}

std::vector<double> random_doubles() {
    std::mt19937_64 rng(1);
    std::vector<double> out(100000);
    for (double &value : out) value = tervin::double_cases::random_finite(rng);
    return out;
}

// Two to six significant digits, a few before the point.
std::vector<double> short_doubles() {
    std::mt19937_64 rng(2);
    std::vector<double> out(100000);
    for (double &value : out) {
        const int digits = 2 + static_cast<int>(rng() % 5);
        std::uint64_t significand = 1 + rng() % 9;
        for (int i = 1; i < digits; ++i) significand = significand * 10 + rng() % 10;
        value = tervin::double_cases::parsed(std::to_string(significand) + "e-" + std::to_string(1 + rng() % 4));
    }
    return out;
}

template <void (*append)(std::string &, double)>
void bench_append(benchmark::State &state, const std::vector<double> &values) {
    std::string out;
    out.reserve(32 * values.size());
    for (auto _ : state) {
        out.clear();
        for (const double value : values) append(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

constexpr const char *kSets[] = {"canada", "random_bits", "short"};

class Summary : public bench::MedianReporter {
protected:
    void summary(std::ostream &out) override {
        char line[160];
        out << "ns per double, medians:\n";
        std::snprintf(line, sizeof line, "%-12s %12s %12s %9s\n", "doubles", "to_chars", "ours", "speedup");
        out << line;
        for (const char *set : kSets) {
            const auto old_ns = per_double(std::string("reference_append_double/") + set);
            const auto new_ns = per_double(std::string("append_double/") + set);
            std::snprintf(line, sizeof line, "%-12s %12s %12s %9s\n", set, format(old_ns, "%.1f").c_str(),
                          format(new_ns, "%.1f").c_str(), format(ratio(old_ns, new_ns), "%.2fx").c_str());
            out << line;
        }
    }

private:
    std::optional<double> per_double(const std::string &name) const {
        const auto rate = counter(name, "items_per_second");
        if (!rate || *rate == 0) return std::nullopt;
        return 1e9 / *rate;
    }
};

}  // namespace

int main(int argc, char **argv) {
    // A pass takes a few milliseconds: many short repetitions give a
    // steadier median on a busy machine than a few long ones.
    if (!bench::initialize(argc, argv, {"--benchmark_repetitions=15", "--benchmark_min_time=0.1"})) return 1;

    const std::vector<double> sets[] = {canada_doubles(), random_doubles(), short_doubles()};
    for (std::size_t i = 0; i < std::size(kSets); ++i) {
        benchmark::RegisterBenchmark((std::string("reference_append_double/") + kSets[i]).c_str(),
                                     bench_append<tervin::reference::reference_append_double>, std::cref(sets[i]));
        benchmark::RegisterBenchmark((std::string("append_double/") + kSets[i]).c_str(),
                                     bench_append<tervin::append_double>, std::cref(sets[i]));
    }

    Summary reporter;
    bench::run_all(reporter);
    return 0;
}
