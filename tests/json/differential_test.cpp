// The reader and writer against the engine they replaced
// (reference_json/), which stands for every behaviour no other test spells
// out: on the JSON test suite, the fuzz corpus and every prefix of their
// smaller files (which end the text at every point of every construct), the
// verdict, the error's description and position and the rendered text must
// be the same. fuzz_json_differential runs the same comparison on
// generated inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/reference_json/reference_json.h"

namespace tervin {
namespace {

namespace fs = std::filesystem;

// What a reader made of a text: the error text, or the rendered document.
std::string outcome_of(const std::optional<JsonReadError> &error, const std::string &rendered) {
    return error ? "error: " + json_read_error_text(*error) : "text: " + rendered;
}

std::string reference_outcome(std::string_view text, Utf8Check check) {
    reference::JsonValue value;
    const auto mode = check == Utf8Check::PerString ? reference::Utf8Check::PerString : reference::Utf8Check::AlreadyValid;
    const auto error = reference::read_json(text, mode, value);
    if (!error) return "text: " + reference::render_json(value);
    return outcome_of(JsonReadError{error->description, error->line, error->column}, {});
}

std::vector<std::string> files_in(const fs::path &folder) {
    std::vector<std::string> texts;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return texts;
}

TEST(ReaderAgainstReference, SameVerdictErrorAndTextOnSuiteCorpusAndPrefixes) {
    std::vector<std::string> inputs = files_in(fs::path(TERVIN_TEST_DATA) / "json-test-suite");
    const std::vector<std::string> corpus = files_in(TERVIN_FUZZ_CORPUS);
    inputs.insert(inputs.end(), corpus.begin(), corpus.end());
    ASSERT_GT(inputs.size(), 300U);

    // One arena for all, as a thread reads event after event.
    JsonArena arena;
    std::size_t compared = 0;
    const auto compare = [&](std::string_view text) {
        for (const Utf8Check check : {Utf8Check::PerString, Utf8Check::AlreadyValid}) {
            const auto error = arena.read(text, check);
            const std::string ours = outcome_of(error, error ? std::string() : render_json(arena.root()));
            ASSERT_EQ(ours, reference_outcome(text, check)) << ::testing::PrintToString(std::string(text));
            ++compared;
        }
    };
    for (const std::string &input : inputs) {
        if (HasFatalFailure()) return;
        compare(input);
        if (input.size() > 2048) continue;
        for (std::size_t length = 0; length < input.size(); ++length) compare(std::string_view(input).substr(0, length));
    }
    RecordProperty("texts_compared", static_cast<int>(compared));
}

}  // namespace
}  // namespace tervin
