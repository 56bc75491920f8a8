// tervin-central: receives spool records from the hosts' rsyslog over
// RELP, journals each one before it is acknowledged, and loads the journal
// into PostgreSQL in batches.
//
//   tervin-central [--config FILE]          run (default /etc/tervin/central.conf)
//   tervin-central check-config [--config FILE]
//   tervin-central status [--config FILE]   how the running central keeps up
//   tervin-central move-bucket BUCKET SHARD [--user ROLE] [--config FILE]
//                                           a sharded store's bucket to another shard
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "central/bucket_move.h"
#include "central/central_config.h"
#include "central/central_log.h"
#include "central/central_status.h"
#include "central/coordinator_link.h"
#include "central/journal_state.h"
#include "central/journal_writer.h"
#include "central/loader.h"
#include "central/relp_receiver.h"
#include "central/shard_router.h"
#include "common/error.h"

namespace tc = tervin::central;

namespace {

constexpr char kDefaultConfig[] = "/etc/tervin/central.conf";
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// Filled by parse_arguments. With no command word the daemon runs, and user is only passed on to
// move-bucket.
struct Arguments {
    std::string command = "run";
    std::string config = kDefaultConfig;
    std::vector<std::string> operands;  // move-bucket's BUCKET and SHARD
    std::string user;
};

// Walks argv once. A command word may stand anywhere and the last one wins. A word without a
// leading dash is an operand only once move-bucket has been seen. A --config or --user with
// nothing after it fails.
bool parse_arguments(int argc, char **argv, Arguments &arguments) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--config" || argument == "-c") && i + 1 < argc) arguments.config = argv[++i];
        else if (argument == "--user" && i + 1 < argc) arguments.user = argv[++i];
        else if (argument == "run" || argument == "check-config" || argument == "status" || argument == "move-bucket")
            arguments.command = argument;
        else if (arguments.command == "move-bucket" && argument[0] != '-') arguments.operands.push_back(argument);
        else return false;
    }
    // move-bucket takes exactly two operands and every other command takes none, so "move-bucket
    // 3" fails here.
    return arguments.command == "move-bucket" ? arguments.operands.size() == 2 : arguments.operands.empty();
}

// from_chars accepts a leading minus, hence the sign check. "-1" parses and is refused, "3x" stops
// short of the end, an out-of-range number gives an error code, and "12" yields 12.
std::optional<int> bucket_number(const std::string &text) {
    int bucket = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bucket);
    if (error != std::errc() || end != text.data() + text.size() || bucket < 0) return std::nullopt;
    return bucket;
}

// Empty when the directory exists, is a directory and grants read, write and search access.
// Otherwise it holds the first problem found, with the errno of the call that failed.
std::string journal_directory_problem(const std::string &dir) {
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0)
        return "journal directory " + dir + ": " + tervin::os_error_text(tervin::OsError{errno});
    if (!S_ISDIR(status.st_mode)) return "journal directory " + dir + ": not a directory";
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
        return "journal directory " + dir + ": " + tervin::os_error_text(tervin::OsError{errno});
    return {};
}

// These signals are blocked in every thread and taken only by sigtimedwait in the main thread, so
// no handler ever interrupts a thread.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// Stops without waiting for a reception callback that waits for journal
// space: returning from it would acknowledge a record that is not in the
// journal. Whatever the hosts have not seen acknowledged, they send again.
// A loader inside a database call gets a few seconds to return; what it
// has not committed is loaded again at the next start.
[[noreturn]] void shut_down(tc::JournalState &state, tc::RelpReceiver &receiver, const std::atomic<std::size_t> &running) {
    tc::log_line("stopping");
    state.request_stop();
    receiver.stop();
    // Only the loader and coordinator threads are counted in running. The receive thread is not
    // waited for, and after five seconds the process exits whatever is still running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tc::log_line("stopped");
    // _Exit skips static destructors and atexit handlers, so the receiver, writer and loaders are
    // never torn down under detached threads still using them.
    std::_Exit(0);
}

// Writes the status file every second and logs it every status_interval_s,
// until a stop signal arrives.
struct Loading {
    // The loaders and the coordinator hold references to the router. Owning it through unique_ptr
    // keeps its address fixed when Loading is moved into run's static.
    std::unique_ptr<tc::ShardRouter> router;
    std::vector<std::unique_ptr<tc::Loader>> loaders;
    std::unique_ptr<tc::CoordinatorLink> coordinator;
};

// sigtimedwait returns -1 when its one-second wait ends with no stop signal, and the loop goes on.
// A pending SIGTERM or SIGINT makes it return the signal number, which ends the loop.
void report_status_until_signal(const tc::CentralConfig &config, const sigset_t &signals, const Loading &loading,
                                tc::JournalState &state) {
    tc::RateWindow rates;
    auto next_log = std::chrono::steady_clock::now() + std::chrono::seconds(config.status_interval_s);
    const timespec second{1, 0};
    while (sigtimedwait(&signals, nullptr, &second) < 0) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<tc::LoaderProgress> progress;
        std::uint64_t loaded = 0;
        for (const auto &loader : loading.loaders) {
            progress.push_back(loader->progress());
            loaded += progress.back().rows;
        }
        std::optional<tc::CoordinatorStatus> coordinator;
        if (loading.coordinator) coordinator = loading.coordinator->status();
        rates.add(now, state.appended.load(std::memory_order_relaxed), loaded);
        const tc::CentralStatus status = tc::collect_status(config, state, progress, coordinator, rates);
        tc::write_status_file(config.journal.dir, tc::status_report(status, config.central_name));
        // The status file is rewritten every tick, but the log line only when status_interval_s
        // has passed. With 60, about sixty files are written per logged line.
        if (now >= next_log) {
            tc::log_line(tc::status_line(status));
            next_log = now + std::chrono::seconds(config.status_interval_s);
        }
    }
}

// One loader for a single database; for shards, one per shard and the
// link to the coordinator, with the bucket maps in force from the journal
// directory. The text of what is wrong otherwise.
std::variant<Loading, std::string> prepare_loading(const tc::CentralConfig &config, tc::JournalState &state) {
    Loading loading;
    // A single database gets the default router with one unnamed shard and a loader at index 0 on
    // config.database. It gets no coordinator.
    if (!tc::is_sharded(config)) {
        loading.router = std::make_unique<tc::ShardRouter>();
        loading.loaders.push_back(std::make_unique<tc::Loader>(config, state, *loading.router, 0, config.database));
        return loading;
    }
    const std::string history_path = config.journal.dir + "/" + tc::kMapHistoryFileName;
    auto history = tc::read_map_history(history_path);
    if (auto *error = std::get_if<std::string>(&history)) return *error;
    std::vector<std::string> names;
    for (const auto &shard : config.shards) names.push_back(shard.name);
    // Every shard named by any map still in the history must be configured, since entries
    // journaled under that map may still route to it.
    for (const auto &map : std::get<tc::MapHistory>(history))
        for (const auto &shard : map.shards)
            if (std::find(names.begin(), names.end(), shard) == names.end())
                return "the bucket map version " + std::to_string(map.version) + " in " + history_path +
                       " gives buckets to shard " + shard + ": the journal still holds records for it, so shard." +
                       shard + " must stay in the configuration";
    // Shard names go to the router in configuration order, so loader i, config.shards[i] and the
    // router's slot i all mean the same shard.
    loading.router = std::make_unique<tc::ShardRouter>(names, history_path, std::get<tc::MapHistory>(std::move(history)));
    for (std::size_t i = 0; i < config.shards.size(); ++i)
        loading.loaders.push_back(std::make_unique<tc::Loader>(config, state, *loading.router, i, config.shards[i].conninfo));
    loading.coordinator = std::make_unique<tc::CoordinatorLink>(config, state, *loading.router);
    return loading;
}

// Stop signals are blocked before any thread exists. The journal and the listener are set up
// before any thread starts, so every failure up to there exits with 1 while no thread is running.
int run(const tc::CentralConfig &config) {
    if (const std::string problem = journal_directory_problem(config.journal.dir); !problem.empty()) {
        tc::log_line(problem);
        return kExitFailure;
    }
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits it
    ::signal(SIGPIPE, SIG_IGN);

    // Static, so the capture-less thread lambdas below can name these objects and the objects
    // outlive every detached thread.
    static tc::JournalState state;
    static tc::JournalWriter writer(config.journal, state);
    if (const auto problem = writer.open_directory()) {
        tc::log_line(*problem);
        return kExitFailure;
    }
    static tc::RelpReceiver receiver(config, writer);
    if (const std::string problem = receiver.listen(); !problem.empty()) {
        tc::log_line(problem);
        return kExitFailure;
    }
    auto prepared = prepare_loading(config, state);
    if (auto *problem = std::get_if<std::string>(&prepared)) {
        tc::log_line(*problem);
        return kExitFailure;
    }
    // Moved from prepared. The loaders' references into the router stay valid, because only the
    // owning pointer moves, not the router.
    static Loading loading = std::get<Loading>(std::move(prepared));
    static std::atomic<std::size_t> running{0};
    // Named, so that per-thread CPU time shows receiving and loading apart.
    for (const auto &loader : loading.loaders) {
        // Counted before the thread starts, so shut_down waits for it even if it has not been
        // scheduled yet.
        ++running;
        std::thread([&loader = *loader] {
            pthread_setname_np(pthread_self(), "tervin-loader");
            loader.run();
            --running;
        }).detach();
    }
    if (loading.coordinator) {
        ++running;
        std::thread([] {
            pthread_setname_np(pthread_self(), "tervin-map");
            loading.coordinator->run();
            --running;
        }).detach();
    }
    // Not counted in running. If the engine stops serving for any reason, this thread raises
    // SIGTERM. The blocked mask leaves that signal pending for sigtimedwait, so the daemon shuts
    // down as on an operator's stop.
    std::thread([] {
        pthread_setname_np(pthread_self(), "tervin-receive");
        receiver.run();
        tc::log_line("the RELP engine stopped");
        ::kill(::getpid(), SIGTERM);
    }).detach();
    tc::log_line("listening on " + config.listen_address + " port " + config.listen_port + ", journal " +
                 config.journal.dir + (config.journal.sync ? " (synced before each acknowledgement)" : ""));
    report_status_until_signal(config, signals, loading, state);
    shut_down(state, receiver, running);
}

}  // namespace

// Argument and configuration errors exit with 2. status and move-bucket return their own codes.
// check-config reads the configuration and then checks only the journal directory.
int main(int argc, char **argv) {
    Arguments arguments;
    if (!parse_arguments(argc, argv, arguments)) {
        tc::log_line("usage: tervin-central [run|check-config|status] [--config FILE]\n"
                     "       tervin-central move-bucket BUCKET SHARD [--user ROLE] [--config FILE]");
        return kExitUsage;
    }
    auto parsed = tc::read_central_config(arguments.config);
    if (auto *error = std::get_if<std::string>(&parsed)) {
        tc::log_line(*error);
        return kExitUsage;
    }
    const auto &config = std::get<tc::CentralConfig>(parsed);
    if (arguments.command == "status") return tc::print_status(config);
    if (arguments.command == "move-bucket") {
        const auto bucket = bucket_number(arguments.operands[0]);
        if (!bucket) {
            tc::log_line("move-bucket: no bucket number: " + arguments.operands[0]);
            return kExitUsage;
        }
        return tc::move_bucket(config, *bucket, arguments.operands[1], arguments.user);
    }
    if (arguments.command == "check-config") {
        const std::string problem = journal_directory_problem(config.journal.dir);
        if (!problem.empty()) tc::log_line(problem);
        return problem.empty() ? 0 : kExitFailure;
    }
    return run(config);
}
