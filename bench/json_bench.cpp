// The JSON engine next to two of the fastest DOM libraries, on three
// well-known documents (tweets with much non-ASCII text, a catalogue of
// objects with integer fields, a map of coordinates that is nearly all
// doubles) and on the two event shapes a host sends (bench/data).
//
//   tervin_parse               JsonArena::read, the reader as events use it: into
//                              a thread's arena reused from document to document
//                              (objects are sorted and de-duplicated here)
//   tervin_render              write_json of that document into a reused buffer
//   tervin_parse_render        both: what an event costs between its bytes and its record
//   rapidjson_parse            RapidJSON, default flags, into a fresh Document
//   rapidjson_parse_sort_write RapidJSON parse, every object's members sorted
//                              by key (our documents keep keys sorted), Writer
//   simdjson_parse             simdjson's DOM parser (reused, as it is meant to be)
//
// The summary at the end gives MB/s of input (render: of output) as the
// median of the interleaved repetitions, the ratios of those medians, and
// heap allocations per operation.

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "json/json_reader.h"
#include "json/json_value.h"
#include "json/json_writer.h"

namespace {

struct Input {
    const char *name;
    std::string path;
};

const std::vector<Input> &inputs() {
    static const std::vector<Input> list = {
        {"twitter", std::string(TERVIN_BENCH_DATA) + "/twitter.json"},
        {"citm_catalog", std::string(TERVIN_BENCH_DATA) + "/citm_catalog.json"},
        {"canada", std::string(TERVIN_BENCH_DATA) + "/canada.json"},
        {"event_small", std::string(TERVIN_EVENT_DATA) + "/event_small.json"},
        {"event_2k", std::string(TERVIN_EVENT_DATA) + "/event_2k.json"},
    };
    return list;
}

void set_bytes(benchmark::State &state, std::size_t bytes) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void parse_or_die(tervin::JsonArena &arena, const std::string &text, const std::string &name) {
    if (const auto error = arena.read(text, tervin::Utf8Check::PerString)) {
        bench::die("json_bench: " + name + " rejected: " + tervin::json_read_error_text(*error));
    }
}

// A buffer that keeps its capacity, as the spool's record buffer does.
class TextBuffer {
public:
    char *room(std::size_t size) {
        if (size > bytes_.size()) bytes_.resize(size);
        return bytes_.data();
    }

private:
    std::vector<char> bytes_;
};

// --- tervin --------------------------------------------------------------------

// Reading includes the per-string UTF-8 check, as for the host's events.
void tervin_parse(benchmark::State &state, const std::string &text) {
    tervin::JsonArena arena;
    const bench::AllocationMeter meter;
    for (auto _ : state) {
        if (arena.read(text, tervin::Utf8Check::PerString)) {
            state.SkipWithError("rejected");
            break;
        }
        benchmark::DoNotOptimize(arena.root().slot());
    }
    meter.report(state);
    set_bytes(state, text.size());
}

void tervin_render(benchmark::State &state, const std::string &text, const std::string &name) {
    tervin::JsonArena arena;
    parse_or_die(arena, text, name);
    TextBuffer buffer;
    char *const out = buffer.room(tervin::json_text_room(arena.root()));
    const std::size_t size = static_cast<std::size_t>(tervin::write_json(out, arena.root()) - out);
    const bench::AllocationMeter meter;
    for (auto _ : state) {
        char *const start = buffer.room(tervin::json_text_room(arena.root()));
        benchmark::DoNotOptimize(tervin::write_json(start, arena.root()));
        benchmark::ClobberMemory();
    }
    meter.report(state);
    set_bytes(state, size);
}

void tervin_parse_render(benchmark::State &state, const std::string &text) {
    tervin::JsonArena arena;
    TextBuffer buffer;
    const bench::AllocationMeter meter;
    for (auto _ : state) {
        if (arena.read(text, tervin::Utf8Check::PerString)) {
            state.SkipWithError("rejected");
            break;
        }
        char *const start = buffer.room(tervin::json_text_room(arena.root()));
        benchmark::DoNotOptimize(tervin::write_json(start, arena.root()));
        benchmark::ClobberMemory();
    }
    meter.report(state);
    set_bytes(state, text.size());
}

// --- RapidJSON -----------------------------------------------------------------

void rapidjson_parse(benchmark::State &state, const std::string &text) {
    const bench::AllocationMeter meter;
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (document.HasParseError()) {
            state.SkipWithError("rejected");
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    meter.report(state);
    set_bytes(state, text.size());
}

// Byte order of the keys, a prefix first: the order our objects keep.
bool key_before(const rapidjson::Value::Member &a, const rapidjson::Value::Member &b) {
    const rapidjson::SizeType a_length = a.name.GetStringLength();
    const rapidjson::SizeType b_length = b.name.GetStringLength();
    const int order = std::memcmp(a.name.GetString(), b.name.GetString(), std::min(a_length, b_length));
    return order != 0 ? order < 0 : a_length < b_length;
}

void sort_members(rapidjson::Value &value) {
    if (value.IsObject()) {
        std::sort(value.MemberBegin(), value.MemberEnd(), key_before);
        for (auto &member : value.GetObject()) sort_members(member.value);
    } else if (value.IsArray()) {
        for (auto &element : value.GetArray()) sort_members(element);
    }
}

void rapidjson_parse_sort_write(benchmark::State &state, const std::string &text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const bench::AllocationMeter meter;
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (document.HasParseError()) {
            state.SkipWithError("rejected");
            break;
        }
        sort_members(document);
        buffer.Clear();
        writer.Reset(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    meter.report(state);
    set_bytes(state, text.size());
}

// --- simdjson ------------------------------------------------------------------

void simdjson_parse(benchmark::State &state, const std::string &text) {
    const simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    const bench::AllocationMeter meter;
    for (auto _ : state) {
        simdjson::dom::element document;
        if (parser.parse(padded).get(document) != simdjson::SUCCESS) {
            state.SkipWithError("rejected");
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    meter.report(state);
    set_bytes(state, text.size());
}

// --- summary -------------------------------------------------------------------

class Summary : public bench::MedianReporter {
protected:
    void summary(std::ostream &out) override {
        char line[200];
        out << "Parse, MB/s of input (median of the repetitions):\n";
        std::snprintf(line, sizeof line, "%-13s %9s %9s %10s %9s %12s\n", "input", "bytes", "tervin", "RapidJSON",
                      "simdjson", "tervin/RJ");
        out << line;
        for (const Input &input : inputs()) {
            const auto ours = mb_per_s("tervin_parse", input);
            const auto rapid = mb_per_s("rapidjson_parse", input);
            std::snprintf(line, sizeof line, "%-13s %9s %9s %10s %9s %12s\n", input.name,
                          format(counter(name("tervin_parse", input), "input_bytes"), "%.0f").c_str(),
                          format(ours, "%.0f").c_str(), format(rapid, "%.0f").c_str(),
                          format(mb_per_s("simdjson_parse", input), "%.0f").c_str(),
                          format(ratio(ours, rapid), "%.2fx").c_str());
            out << line;
        }

        out << "\nParse + render against RapidJSON parse + sort + write, MB/s of input; render, MB/s of output:\n";
        std::snprintf(line, sizeof line, "%-13s %13s %15s %10s %14s\n", "input", "tervin p+r", "RJ p+sort+w",
                      "ratio", "tervin render");
        out << line;
        for (const Input &input : inputs()) {
            const auto ours = mb_per_s("tervin_parse_render", input);
            const auto rapid = mb_per_s("rapidjson_parse_sort_write", input);
            std::snprintf(line, sizeof line, "%-13s %13s %15s %10s %14s\n", input.name, format(ours, "%.0f").c_str(),
                          format(rapid, "%.0f").c_str(), format(ratio(ours, rapid), "%.2fx").c_str(),
                          format(mb_per_s("tervin_render", input), "%.0f").c_str());
            out << line;
        }

        out << "\nHeap allocations per operation:\n";
        std::snprintf(line, sizeof line, "%-13s %13s %14s %13s %16s\n", "input", "tervin parse", "tervin render",
                      "tervin p+r", "RapidJSON parse");
        out << line;
        for (const Input &input : inputs()) {
            std::snprintf(line, sizeof line, "%-13s %13s %14s %13s %16s\n", input.name,
                          format(counter(name("tervin_parse", input), "allocs"), "%.1f").c_str(),
                          format(counter(name("tervin_render", input), "allocs"), "%.1f").c_str(),
                          format(counter(name("tervin_parse_render", input), "allocs"), "%.1f").c_str(),
                          format(counter(name("rapidjson_parse", input), "allocs"), "%.1f").c_str());
            out << line;
        }
    }

private:
    static std::string name(const char *operation, const Input &input) {
        return std::string(operation) + "/" + input.name;
    }
    std::optional<double> mb_per_s(const char *operation, const Input &input) const {
        const auto rate = counter(name(operation, input), "bytes_per_second");
        if (!rate) return std::nullopt;
        return *rate / 1e6;
    }
};

template <typename Function, typename... Args>
void add(const char *operation, const Input &input, const std::string &text, Function function, Args &&...args) {
    benchmark::RegisterBenchmark((std::string(operation) + "/" + input.name).c_str(),
                                 [function, &text, args...](benchmark::State &state) {
                                     function(state, text, args...);
                                     state.counters["input_bytes"] = static_cast<double>(text.size());
                                 });
}

}  // namespace

int main(int argc, char **argv) {
    // Nine repetitions: on a shared machine the medians of five still move
    // by a tenth from run to run.
    if (!bench::initialize(argc, argv, {"--benchmark_repetitions=9"})) return 1;

    // The benchmarks hold references into `texts`; reserving keeps them valid.
    std::vector<std::string> texts;
    texts.reserve(inputs().size());
    for (const Input &input : inputs()) {
        const std::string &text = texts.emplace_back(bench::read_file(input.path));
        tervin::JsonArena arena;
        parse_or_die(arena, text, input.name);
        add("tervin_parse", input, text, tervin_parse);
        add("tervin_render", input, text, tervin_render, std::string(input.name));
        add("tervin_parse_render", input, text, tervin_parse_render);
        add("rapidjson_parse", input, text, rapidjson_parse);
        add("rapidjson_parse_sort_write", input, text, rapidjson_parse_sort_write);
        add("simdjson_parse", input, text, simdjson_parse);
    }

    Summary reporter;
    bench::run_all(reporter);
    return 0;
}
