// src/api: the exports, the no-throw boundary, the error table, the result slot,
// initialization, the runtime info document.
//
// The only code that includes tervin.h, knows return codes or touches the
// result slot; it also keeps SENSOR_CONFIG.
//
// This header: the one no-throw wrapper that every entry point runs in.
#pragma once

namespace tervin {

// What standard error shows, as the one line before the process aborts,
// when an exception reaches the boundary. include/tervin.h promises these.
inline constexpr const char kOutOfMemoryLine[] = "tervin: out of memory\n";
inline constexpr const char kEscapedExceptionLine[] = "tervin: internal error: unexpected exception\n";

// Writes the line for the exception being handled (kOutOfMemoryLine for
// std::bad_alloc, kEscapedExceptionLine for anything else) and aborts.
// Called only from a catch handler.
[[noreturn]] void stop_on_escaped_exception() noexcept;

// Runs `body` and returns its result. No exception leaves: nothing below
// reports memory exhaustion or a broken invariant by a code, and unwinding
// into a C caller is undefined, so such an exception ends the process with
// one line on standard error.
template <typename Body>
auto at_boundary(Body &&body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        stop_on_escaped_exception();
    }
}

}  // namespace tervin
