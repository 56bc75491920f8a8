// tervin-central: receives spool records from the hosts' rsyslog over
// RELP, journals each one before it is acknowledged, and loads the journal
// into PostgreSQL in batches.
//
//   tervin-central [--config FILE]          run (default /etc/tervin/central.conf)
//   tervin-central check-config [--config FILE]
//   tervin-central status [--config FILE]   how the running central keeps up
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include "central/central_config.h"
#include "central/central_log.h"
#include "central/central_status.h"
#include "central/journal_state.h"
#include "central/journal_writer.h"
#include "central/loader.h"
#include "central/relp_receiver.h"
#include "common/error.h"

namespace tc = tervin::central;

namespace {

constexpr char kDefaultConfig[] = "/etc/tervin/central.conf";
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

struct Arguments {
    std::string command = "run";
    std::string config = kDefaultConfig;
};

bool parse_arguments(int argc, char **argv, Arguments &arguments) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--config" || argument == "-c") && i + 1 < argc) arguments.config = argv[++i];
        else if (argument == "run" || argument == "check-config" || argument == "status") arguments.command = argument;
        else return false;
    }
    return true;
}

std::string journal_directory_problem(const std::string &dir) {
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0)
        return "journal directory " + dir + ": " + tervin::os_error_text(tervin::OsError{errno});
    if (!S_ISDIR(status.st_mode)) return "journal directory " + dir + ": not a directory";
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
        return "journal directory " + dir + ": " + tervin::os_error_text(tervin::OsError{errno});
    return {};
}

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
[[noreturn]] void shut_down(tc::JournalState &state, tc::RelpReceiver &receiver, const std::atomic<bool> &loader_done) {
    tc::log_line("stopping");
    state.request_stop();
    receiver.stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!loader_done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tc::log_line("stopped");
    std::_Exit(0);
}

// Writes the status file every second and logs it every status_interval_s,
// until a stop signal arrives.
void report_status_until_signal(const tc::CentralConfig &config, const sigset_t &signals, const tc::Loader &loader,
                                tc::JournalState &state) {
    tc::RateWindow rates;
    auto next_log = std::chrono::steady_clock::now() + std::chrono::seconds(config.status_interval_s);
    const timespec second{1, 0};
    while (sigtimedwait(&signals, nullptr, &second) < 0) {
        const auto now = std::chrono::steady_clock::now();
        const tc::LoaderProgress progress = loader.progress();
        rates.add(now, state.appended.load(std::memory_order_relaxed), progress.rows);
        const tc::CentralStatus status = tc::collect_status(config, state, progress, rates);
        tc::write_status_file(config.journal.dir, tc::status_report(status, config.central_name));
        if (now >= next_log) {
            tc::log_line(tc::status_line(status));
            next_log = now + std::chrono::seconds(config.status_interval_s);
        }
    }
}

int run(const tc::CentralConfig &config) {
    if (const std::string problem = journal_directory_problem(config.journal.dir); !problem.empty()) {
        tc::log_line(problem);
        return kExitFailure;
    }
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits it
    ::signal(SIGPIPE, SIG_IGN);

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
    static tc::Loader loader(config, state);
    static std::atomic<bool> loader_done{false};
    // Named, so that per-thread CPU time shows receiving and loading apart.
    std::thread([] {
        pthread_setname_np(pthread_self(), "tervin-loader");
        loader.run();
        loader_done = true;
    }).detach();
    std::thread([] {
        pthread_setname_np(pthread_self(), "tervin-receive");
        receiver.run();
        tc::log_line("the RELP engine stopped");
        ::kill(::getpid(), SIGTERM);
    }).detach();
    tc::log_line("listening on " + config.listen_address + " port " + config.listen_port + ", journal " +
                 config.journal.dir + (config.journal.sync ? " (synced before each acknowledgement)" : ""));
    report_status_until_signal(config, signals, loader, state);
    shut_down(state, receiver, loader_done);
}

}  // namespace

int main(int argc, char **argv) {
    Arguments arguments;
    if (!parse_arguments(argc, argv, arguments)) {
        tc::log_line("usage: tervin-central [run|check-config|status] [--config FILE]");
        return kExitUsage;
    }
    auto parsed = tc::read_central_config(arguments.config);
    if (auto *error = std::get_if<std::string>(&parsed)) {
        tc::log_line(*error);
        return kExitUsage;
    }
    const auto &config = std::get<tc::CentralConfig>(parsed);
    if (arguments.command == "status") return tc::print_status(config);
    if (arguments.command == "check-config") {
        const std::string problem = journal_directory_problem(config.journal.dir);
        if (!problem.empty()) tc::log_line(problem);
        return problem.empty() ? 0 : kExitFailure;
    }
    return run(config);
}
