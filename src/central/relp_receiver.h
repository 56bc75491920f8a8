// The RELP server: every syslog frame that a host sends is journaled
// before its reception callback returns, because librelp acknowledges a
// frame ("200 OK") as soon as the callback returns, whatever it returns.
// While the journal cannot take a frame the callback waits, which stops the
// engine from reading: the hosts' windows fill and their queues keep the
// rest.
#pragma once

#include <cstddef>  // librelp.h uses size_t without including it

// librelp.h declares C functions without extern "C" guards.
extern "C" {
#include <librelp.h>
}

#include <string>

#include "central/central_config.h"
#include "central/journal_writer.h"

namespace tervin::central {

class RelpReceiver {
public:
    RelpReceiver(const CentralConfig &config, JournalWriter &writer);
    ~RelpReceiver();
    RelpReceiver(const RelpReceiver &) = delete;
    RelpReceiver &operator=(const RelpReceiver &) = delete;

    // Sets up the engine and its listener; the text of what went wrong, or "".
    std::string listen();
    // Serves until stop() (runs on the thread that calls it).
    void run();
    void stop();

    void journal_frame(std::string_view frame);

private:
    const CentralConfig &config_;
    JournalWriter &writer_;
    relpEngine_t *engine_ = nullptr;
};

}  // namespace tervin::central
