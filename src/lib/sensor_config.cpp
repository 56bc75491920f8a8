// PLACEHOLDER until the configuration lands.
#include "lib/sensor_config.h"

#include "lib/result_slot.h"

namespace tervin {
void load_sensor_config(const char *) {}
std::int32_t get_sensor_config() { return store_error(Error::not_initialized()); }
}  // namespace tervin
