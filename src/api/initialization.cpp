#include "api/initialization.h"

#include <string>

#include "api/sensor_config.h"
#include "spool/spool_paths.h"
#include "spool/spool_size_cap.h"
#include "spool/startup_event.h"

namespace tervin {

// Nothing here is reported: initialization runs on the host's start-up path,
// where a failure could only get in the way. The result slot stays as it
// was, so a message left by an earlier call is still readable.
void initialize_library(const char *config_json) {
    load_sensor_config(config_json);
    std::string dir_text;
    SpoolDir dir(dir_text);  // spool_dir, from HOME as it is now
    (void)dir.create();
    // The cap runs before the startup record is written, so this call never
    // deletes the record it is about to append.
    rotate_event_spool(dir);
    (void)spool_sensor_startup(dir);
}

}  // namespace tervin
