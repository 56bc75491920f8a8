// PLACEHOLDER until the identity values land.
#include "lib/runtime_info.h"

#include "lib/result_slot.h"

namespace tervin {
std::int32_t get_runtime_info() {
    store_result(Context::RuntimeInfo, "{\"component_id\":\"\",\"principal\":null}");
    return 0;
}
}  // namespace tervin
