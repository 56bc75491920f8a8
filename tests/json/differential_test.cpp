// The reader and writer against the engine they replaced
// (reference_json/), which stands for every behaviour no other test spells
// out: on the JSON test suite, the fuzz corpus and every prefix of their
// smaller files (which end the text at every point of every construct), the
// verdict, the error's description and position and the rendered text must
// be the same. fuzz_json_differential runs the same comparison on
// generated inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/reference_json/reference_json.h"
#include "json/reference_json/reference_number.h"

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

// The reference's numbers hold only if its own rounding is right: each
// power of ten against the C library's correctly rounded reading, and the
// rule's defined results, which are not always the nearest double.
TEST(ReferenceNumbers, PowersOfTenAreTheNearestDoubles) {
    for (int k = 0; k <= 308; ++k) {
        const std::string text = "1e" + std::to_string(k);
        ASSERT_EQ(reference::nearest_power_of_ten(k), std::strtod(text.c_str(), nullptr)) << text;
    }
}

// Now that the reference reads numbers its own way, random numbers of every
// shape (long significands, digits past 64 bits, exponents near every limit)
// must come out of both the same.
TEST(ReaderAgainstReference, SameNumbersOnRandomTexts) {
    std::mt19937_64 random(19);
    const auto digits = [&random](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
        return text;
    };
    const long long exponents[] = {0, 1, 22, 23, 290, 308, 309, 324, 325, 340, 400, 2147483647, 2147483677, 99999999999};
    JsonArena arena;
    for (int i = 0; i < 50'000; ++i) {
        std::string text = random() % 4 == 0 ? "-" : "";
        const std::string integer = digits(1 + random() % 25);
        text += integer[0] == '0' ? integer.substr(0, 1) : integer;
        if (random() % 2 == 0) {
            text += '.';
            text += digits(1 + random() % 25);
        }
        if (random() % 2 == 0) {
            text += random() % 2 == 0 ? "e-" : "e";
            const long long base = exponents[random() % std::size(exponents)];
            text += std::to_string(std::max(0LL, base - static_cast<long long>(random() % 30)));
        }
        const auto error = arena.read(text, Utf8Check::PerString);
        const std::string ours = outcome_of(error, error ? std::string() : render_json(arena.root()));
        ASSERT_EQ(ours, reference_outcome(text, Utf8Check::PerString)) << text;
    }
}

TEST(ReferenceNumbers, FollowTheRule) {
    struct Case {
        const char *text;
        const char *outcome;
    } cases[] = {
        {"9007199254740993.0", "text: 9007199254740994.0"},  // nearest of the digits, then / 10
        {"9007199254740993", "text: 9007199254740993"},
        {"18446744073709551615", "text: 18446744073709551615"},
        {"18446744073709551616", "text: 1.8446744073709552e+19"},
        {"-9223372036854775808", "text: -9223372036854775808"},
        {"-9223372036854775809", "text: -9.223372036854776e+18"},
        {"-0", "text: -0.0"},
        {"1e400", "error: number out of range at line 1 column 5"},
        {"1e-400", "text: 0.0"},
        {"0e999999999999", "text: 0.0"},
        {"-1e-999999999999", "text: -0.0"},
        {"1e999999999999", "error: number out of range at line 1 column 12"},
        {"4.9e-324", "text: 5e-324"},
    };
    for (const Case &c : cases) EXPECT_EQ(reference_outcome(c.text, Utf8Check::PerString), c.outcome) << c.text;
}

}  // namespace
}  // namespace tervin
