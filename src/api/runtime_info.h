// The runtime info document that tervin_get_runtime_info answers with: the
// identity this process reports under.
#pragma once

#include "json/json_value.h"

namespace tervin {

// {"component_id": COMPONENT_ID, "principal": PRINCIPAL or null}. The first
// call in a process may compute the identity values.
JsonValue runtime_info_document();

}  // namespace tervin
