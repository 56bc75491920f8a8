#include "central/relp_receiver.h"

#include <chrono>
#include <thread>

#include "central/central_log.h"
#include "central/journal_format.h"
#include "central/spool_frame.h"
#include "common/system_calls.h"

namespace tervin::central {
namespace {

// RFC 5424's longest HOSTNAME; the journal keeps no longer host.
constexpr std::size_t kMaxHostBytes = 255;

unsigned char *mutable_text(const std::string &text) {
    return reinterpret_cast<unsigned char *>(const_cast<char *>(text.c_str()));
}

relpRetVal on_syslog_frame(void *receiver, unsigned char *, unsigned char *, unsigned char *frame, size_t length) {
    try {
        static_cast<RelpReceiver *>(receiver)->journal_frame(
            std::string_view(reinterpret_cast<const char *>(frame), length));
    } catch (const std::bad_alloc &) {
        stop_process("tervin-central: out of memory\n");
    } catch (...) {
        stop_process("tervin-central: internal error: unexpected exception\n");
    }
    return RELP_RET_OK;
}

void on_relp_error(void *, char *object, char *message, relpRetVal code) {
    log_line("RELP " + std::string(object ? object : "") + ": " + (message ? message : "") + " (" +
             std::to_string(code) + ")");
}

void on_relp_generic_error(char *object, char *message, relpRetVal code) { on_relp_error(nullptr, object, message, code); }

}  // namespace

RelpReceiver::RelpReceiver(const CentralConfig &config, JournalWriter &writer) : config_(config), writer_(writer) {}

RelpReceiver::~RelpReceiver() {
    if (engine_ != nullptr) relpEngineDestruct(&engine_);
}

std::string RelpReceiver::listen() {
    if (relpEngineConstruct(&engine_) != RELP_RET_OK) return "cannot set up the RELP engine";
    relpSrv_t *server = nullptr;
    const std::string syslog_command = "syslog";
    // Set before the listener is finalized: librelp 1.11 crashes otherwise.
    relpEngineSetDbgprint(engine_, nullptr);
    relpEngineSetEnableCmd(engine_, mutable_text(syslog_command), eRelpCmdState_Required);
    relpEngineSetSyslogRcv2(engine_, on_syslog_frame);
    // The host comes from each frame's HOSTNAME; a name look-up of the peer
    // would stall every session while a resolver is slow.
    relpEngineSetDnsLookupMode(engine_, 0);
    relpEngineSetOnErr(engine_, on_relp_error);
    relpEngineSetOnGenericErr(engine_, on_relp_generic_error);
    if (relpEngineListnerConstruct(engine_, &server) != RELP_RET_OK) return "cannot set up the RELP listener";
    relpSrvSetLstnPort(server, mutable_text(config_.listen_port));
    relpSrvSetLstnAddr(server, mutable_text(config_.listen_address));
    relpSrvSetMaxDataSize(server, config_.max_frame_bytes);
    // A frame above the limit is cut and journaled: the loader rejects the
    // cut record where it can be seen, and the session goes on.
    relpSrvSetOversizeMode(server, RELP_OVERSIZE_TRUNCATE);
    relpSrvSetUsrPtr(server, this);
    if (relpEngineListnerConstructFinalize(engine_, server) != RELP_RET_OK)
        return "cannot listen on " + config_.listen_address + " port " + config_.listen_port;
    return {};
}

void RelpReceiver::run() { relpEngineRun(engine_); }

void RelpReceiver::stop() { relpEngineSetStop(engine_); }

void RelpReceiver::journal_frame(std::string_view frame) {
    JournalEntry entry;
    entry.received_ns = wall_clock_ns();
    const auto parsed = parse_spool_frame(frame);
    if (parsed) {
        entry.kind = EntryKind::SpoolRecord;
        entry.host = parsed->host.substr(0, kMaxHostBytes);
        entry.file = parsed->file;
        entry.file_offset = parsed->offset;
        entry.record = parsed->line;
    } else {
        // Kept whole so that it can be seen in spool_rejected.
        entry.kind = EntryKind::UnparsedFrame;
        entry.host = frame_hostname(frame).substr(0, kMaxHostBytes);
        entry.record = frame;
    }
    // False only while the daemon stops: no acknowledgement must follow,
    // and the process exits before this callback returns.
    if (!writer_.append(entry)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace tervin::central
