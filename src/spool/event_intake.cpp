// Event intake: one event in, one spool record out.
//
// Nothing about the spool is cached between events: HOME, the directory, the
// file's path and its length are worked out anew each time, so a changed
// HOME, a deleted file or a fork take effect at the next event. What keeps
// the steady state under HOME down to four system calls (the current file's
// metadata, open, write, close):
// - the metadata read of the current file doubles as proof that the spool
//   directory exists; only when it fails is the directory created;
// - the ids come from current_ids(), which asks the kernel only after a fork;
// - the directory and path texts live in per-thread buffers;
// - the event is read into a per-thread arena, its strings left where they
//   are in the caller's text, and written straight from there into the
//   record, so that a steady stream of events allocates nothing.
// Below /tmp, reaching the checked directory adds seven: two opens, two
// fstats, a geteuid and two closes.
#include "spool/event_intake.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "common/per_thread.h"
#include "json/json_reader.h"
#include "spool/spool_append.h"
#include "spool/spool_generation.h"
#include "spool/spool_paths.h"
#include "spool/thread_ids.h"

namespace tervin {
namespace {

// An arena grown past this by a large event is released after its call,
// like the record buffer.
constexpr std::size_t kArenaKeep = 1u << 20;

struct IntakeBuffers {
    std::string dir;
    std::string path;
    JsonArena event;
};
PER_THREAD_STATE_BEGIN
thread_local IntakeBuffers tls_intake_buffers;
PER_THREAD_STATE_END

// A failed write of the record's text is the JSON writer's failure, so it is
// reported as invalid arguments; the other steps are I/O errors.
Error error_of(const AppendFailure &failure) {
    switch (failure.kind) {
    case AppendFailureKind::RecordWriteFailed: return Error::invalid_arguments(os_error_text(failure.error));
    case AppendFailureKind::OpenFailed:
    case AppendFailureKind::NewlineWriteFailed: break;
    }
    return Error::io(failure.error);
}

// The open found no directory although the metadata read had found the
// file: something removed the directory in between.
bool directory_vanished(const std::optional<AppendFailure> &failure) {
    return failure && failure->kind == AppendFailureKind::OpenFailed && failure->error.errnum == ENOENT;
}

std::optional<Error> spool_record(IntakeBuffers &buffers, JsonView event, SpoolClock clock) {
    SpoolDir dir(buffers.dir);  // spool_dir, from HOME as it is now
    const ProcessThreadIds ids = current_ids();
    dir.reach_existing();
    // Not a bare path lookup: at a rollover this advances the thread's
    // GENERATION and runs rotate_event_spool before naming the next file.
    const CurrentFileState state = current_spool_path(dir, ids.pid, ids.tid, buffers.path);
    if (state == CurrentFileState::Unseen) {
        // The file is not there yet, or its directory is not: create the
        // directory as if no file had been looked at, so that a failure
        // reports what creating the directory ran into.
        if (std::optional<OsError> error = dir.create()) return Error::io(*error);
    }
    std::optional<AppendFailure> failure = append_spool_record(dir.at(), buffers.path, event, clock);
    if (state == CurrentFileState::Seen && directory_vanished(failure)) {
        if (std::optional<OsError> error = dir.create()) return Error::io(*error);
        failure = append_spool_record(dir.at(), buffers.path, event, clock);
    }
    if (failure) return error_of(*failure);
    return std::nullopt;
}

}  // namespace

std::optional<Error> spool_event(std::string_view event_text, SpoolClock clock) {
    IntakeBuffers &buffers = tls_intake_buffers;
    std::optional<Error> outcome;
    if (std::optional<JsonReadError> error = buffers.event.read(event_text, Utf8Check::PerString))
        outcome = Error::invalid_arguments(json_read_error_text(*error));
    else
        outcome = spool_record(buffers, buffers.event.root(), clock);
    buffers.event.release_above(kArenaKeep);
    return outcome;
}

}  // namespace tervin
