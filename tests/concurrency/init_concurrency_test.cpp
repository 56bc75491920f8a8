// Initialization racing the two queries on eight threads, through the
// exported entry points. Whatever other tests of this executable did first
// in the process (a configuration may be stored already, the identity
// values may be computed), every thread must end up seeing the same single
// configuration and the same component id. The unit tests' build of the
// library reads no site file, so the machine's own stays out of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "spool/spool_paths.h"
#include "tervin.h"

namespace tervin {
namespace {

struct ThreadView {
    std::int32_t config_code_before = -1;
    std::string config_before;  // the text for code 0, the message for code 1
    std::int32_t config_code_after = -1;
    std::string config_after;
    std::string runtime_before;
    std::string runtime_after;
    std::int32_t tid = 0;
};

std::string copy(const char *text) { return text == nullptr ? "<null>" : text; }

JsonValue parse(const std::string &text) {
    JsonValue value;
    const auto error = read_json(text, Utf8Check::PerString, value);
    EXPECT_FALSE(error.has_value()) << text;
    return value;
}

std::vector<std::string> lines_of(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(InitConcurrency, EightThreadsSeeOneConfigurationAndOneComponentId) {
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("tervin-init-race-" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / "conf");
    std::ofstream(home / "conf" / "vellomar-oss.json") << R"({"z":[1,2.5],"a":"race"})";
    // HOME is read by every init; set it before any thread starts.
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    const std::string argument = R"({"config_dir":")" + (home / "conf").string() + R"("})";
    const bool first_init_of_process = tervin_get_sensor_config() == TERVIN_NOT_INITIALIZED;

    constexpr int kThreads = 8;
    std::vector<ThreadView> views(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (ThreadView &view : views) {
        threads.emplace_back([&view, &start, &argument] {
            view.tid = gettid();
            start.arrive_and_wait();
            view.config_code_before = tervin_get_sensor_config();
            view.config_before = copy(view.config_code_before == TERVIN_OK ? tervin_last_sensor_config(nullptr)
                                                                            : tervin_last_error_msg(nullptr));
            tervin_get_runtime_info();
            view.runtime_before = copy(tervin_last_runtime_info(nullptr));
            tervin_init(nullptr, argument.c_str());
            view.config_code_after = tervin_get_sensor_config();
            view.config_after = copy(tervin_last_sensor_config(nullptr));
            tervin_get_runtime_info();
            view.runtime_after = copy(tervin_last_runtime_info(nullptr));
        });
    }
    for (std::thread &t : threads) t.join();

    const std::string config = views[0].config_after;
    const std::string runtime = views[0].runtime_after;
    if (first_init_of_process) {
        EXPECT_EQ(config, R"({"a":"race","z":[1,2.5]})");
    }
    const JsonValue info = parse(runtime);
    const std::optional<JsonView> component_id = info.as_object().find("component_id");
    ASSERT_TRUE(component_id.has_value());
    ASSERT_EQ(component_id->kind(), JsonKind::String);

    const std::string spool = (home / ".vellomar" / "event-spool").string();
    for (const ThreadView &view : views) {
        SCOPED_TRACE(view.tid);
        // Only after its own tervin_init returned may a thread count on a
        // stored configuration; before it, it may still see none.
        EXPECT_EQ(view.config_code_after, TERVIN_OK);
        EXPECT_EQ(view.config_after, config);
        EXPECT_EQ(view.config_before, view.config_code_before == TERVIN_OK ? config : "Not initialized");
        EXPECT_EQ(view.runtime_before, runtime);
        EXPECT_EQ(view.runtime_after, runtime);

        const auto lines = lines_of(spool_file_path(spool, static_cast<std::uint32_t>(getpid()), view.tid, 0));
        ASSERT_EQ(lines.size(), 1u);
        const JsonValue record = parse(lines[0]);
        const JsonView event = *record.as_object().find("event");
        EXPECT_EQ(event.as_object().find("meta")->as_object().find("component_id")->as_string(),
                  component_id->as_string());
        EXPECT_EQ(event.as_object().find("pid")->as_unsigned(), static_cast<std::uint64_t>(getpid()));
    }
    // One startup file per thread, and nothing else.
    const auto files = std::distance(std::filesystem::directory_iterator(spool), std::filesystem::directory_iterator());
    EXPECT_EQ(files, kThreads);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tervin
